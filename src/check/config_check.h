#pragma once

#include <string>
#include <vector>

namespace skyvane::check {

// `skyvane-check config [--pid PID] [--strict] [--quiet] FILE`; `args` follow the word "config".
// Returns the exit status: 0 loaded (warnings allowed unless --strict), 1 an error, 2 a usage
// error.
int RunConfigCheck(const std::vector<std::string>& args);

}  // namespace skyvane::check
