// Placeholder until the decoders land: every file is refused.
#include "config/config.h"

namespace skyvane {

Result<void> parseConf(const std::string&, Config&) { return ErrBadConfig; }
Result<void> canonizePath(std::string& path) {
  if (path.empty()) return Error{"empty path"};
  return Ok();
}
bool confEqual(const Config&, const Config&) { return false; }

}  // namespace skyvane
