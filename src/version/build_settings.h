#pragma once

#include <string>

namespace skyvane::version {

// The ten texts fixed when the program is linked.
struct BuildSettings {
  std::string sourceControl;
  std::string version;
  std::string commitHash;
  std::string commitShort;
  std::string numCommitsAfterTag;
  std::string isDirty;
  std::string buildTime;
  std::string buildUser;
  std::string buildSudoUser;
  std::string buildHost;
};

// Defined in the generated source of the skyvane_build_settings library.
extern const BuildSettings kBuildSettings;

}  // namespace skyvane::version
