// skyvane-check: the service's own loading and client code, run once to check a file or a
// station before the service is given them.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check/config_check.h"
#include "check/output.h"
#include "check/station_check.h"
#include "check/web_config_check.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

int help(const std::vector<std::string>&) {
  std::fputs(std::string(skyvane::check::UsageText()).c_str(), stdout);
  return 0;
}

// Each command takes the words after its name.
constexpr Command kCommands[] = {
    {"config", &skyvane::check::RunConfigCheck},
    {"station", &skyvane::check::RunStationCheck},
    {"web-config", &skyvane::check::RunWebConfigCheck},
    {"help", &help},
    {"--help", &help},
    {"-h", &help},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty()) return skyvane::check::UsageError("a command is missing");
  for (const Command& c : kCommands) {
    if (words[0] == c.name) return c.run({words.begin() + 1, words.end()});
  }
  return skyvane::check::UsageError("unknown command " + words[0]);
}
