#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/result.h"
#include "version/build_settings.h"

namespace skyvane::version {

// Build information made once from the link-time settings; read-only afterwards.
struct BuildInfo {
  std::string TagVersion;
  std::uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  std::int64_t BuildTime = kZeroTime;  // seconds since the Unix epoch, UTC
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;
  std::string Build;

  // 0001-01-01 00:00:00 UTC in seconds since the Unix epoch: the time of an unknown build.
  static constexpr std::int64_t kZeroTime = -62135596800;

  // Whether Version has filled the record.
  bool IsDefined() const { return isDefined_; }
  const std::string& Short() const { return short_; }
  std::string Detail() const;
  std::string Meta() const;

 private:
  friend std::pair<BuildInfo, Result<void>> Version(const BuildSettings& settings);

  bool isDefined_ = false;
  std::map<std::string, std::string> raw_;  // the build settings under their keys
  std::string verSplit_[5];                 // kept for the record's shape; never filled
  std::string short_;
};

// Fills a BuildInfo from the given settings; the record is complete whatever the outcome.
std::pair<BuildInfo, Result<void>> Version(const BuildSettings& settings);
// The same from the settings linked into the program.
std::pair<BuildInfo, Result<void>> Version();

// "yyyy-mm-dd hh:mm:ss +0000 UTC" for seconds since the Unix epoch.
std::string FormatUtc(std::int64_t unixSeconds);

}  // namespace skyvane::version
