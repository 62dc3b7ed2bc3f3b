#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skyvane::version {

// A semantic version with a leading v; the shorthands vMAJOR and vMAJOR.MINOR are accepted.
struct SemVer {
  std::string major, minor, patch;  // digit runs as written (shorthands filled with "0")
  std::string prerelease;           // with its leading '-', or empty
  std::string build;                // with its leading '+', or empty
  std::string Canonical() const;    // without the build part; shorthands expanded
};

std::optional<SemVer> ParseSemVer(std::string_view v);

}  // namespace skyvane::version
