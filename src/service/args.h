#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace skyvane {

// The command-line options record.
struct Args {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string CfgFile = "/etc/skyvane/skyvane.yaml";
};

// What parsing decided: go on with `args`, or end with `status` after printing `out`/`err`.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string out;  // for standard output (the help text)
  std::string err;  // for standard error (the parser's message)
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses the words after the program name, then the environment, into args.
// `program` is the name shown in the help text; `width` the terminal width (0: 80).
ParseOutcome ParseArgs(const std::vector<std::string>& words, const std::string& program,
                       const EnvLookup& env, int width, Args& args);

// The help text, wrapped for the given terminal width.
std::string HelpText(const std::string& program, int width);

// The terminal width of standard input, or 0 when it has none.
int TerminalWidth();

}  // namespace skyvane
