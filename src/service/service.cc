#include "service/service.h"

#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "log/logger.h"

namespace skyvane {

Service::Service() = default;
Service::~Service() = default;

int Service::Main(const std::vector<std::string>& argv) {
  auto& logger = log::Default();

  // Stage 1: command line, then environment.
  std::string program = argv.empty() ? "skyvane" : argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  const std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());  // single-threaded here
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const ParseOutcome parsed = ParseArgs(words, program, env, TerminalWidth(), args);
  if (parsed.exit) {
    log::WriteAll(STDOUT_FILENO, parsed.out);
    log::WriteAll(STDERR_FILENO, parsed.err);
    return parsed.status;
  }

  // Stage 2: build information.
  auto [info, outcome] = version::Version();
  Ver = std::move(info);
  if (!outcome) {
    log::Plain(outcome.error().message);
    return 2;
  }

  // Stage 3: version options.
  if (args.Version) {
    log::WriteAll(STDOUT_FILENO, Ver.Short() + "\n");
    return 0;
  }
  if (args.DetailVersion) {
    log::WriteAll(STDOUT_FILENO, Ver.Detail() + "\n");
    return 0;
  }

  // Stages 5 and 6: log level and version lines.
  logger.SetLevel(args.DoDebug ? log::Level::Trace : log::Level::Info);
  logger.Info(fmt::format("SkyVane version {}", Ver.Short()));
  logger.Debug(fmt::format("SkyVane version (extended):\n{}", Ver.Detail()));

  // Stage 7: canonical configuration path.
  const std::string given = args.CfgFile;
  if (auto r = canonizePath(args.CfgFile); !r) {
    logger.Fatal(fmt::format("failed to canonize path '{}': {}", given, r.error().message), r.error().message);
  }

  // Stage 8: load the configuration.
  auto loaded = std::make_shared<Config>();
  if (auto r = parseConf(args.CfgFile, *loaded); !r) {
    logger.Fatal(fmt::format("failed to parse config '{}': {}", args.CfgFile, r.error().message),
                 r.error().message);
  }
  conf_ = loaded;

  // Stage 9: configuration dump, key masked.
  logger.Debug(fmt::format("SkyVane config/args:\n{}", DumpConfig(*conf_)));

  logger.Debug("Exiting.");
  return 0;
}

}  // namespace skyvane
