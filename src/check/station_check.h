#pragma once

#include <string>
#include <vector>

namespace skyvane::check {

// `skyvane-check station [-c FILE] ID...`; `args` follow the word "station". Returns the exit
// status: 0 every station answered, 1 one failed or the file did not load, 2 a usage error.
int RunStationCheck(const std::vector<std::string>& args);

}  // namespace skyvane::check
