#pragma once

#include <string>
#include <vector>

namespace skyvane::check {

// `skyvane-check web-config [--quiet] FILE`; `args` follow the word "web-config". Loads FILE as
// the service would load its `web_config_file` and prints every problem, each with its line and
// key. Returns the exit status: 0 good, 1 a problem, 2 a usage error.
int RunWebConfigCheck(const std::vector<std::string>& args);

}  // namespace skyvane::check
