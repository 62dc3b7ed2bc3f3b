// The station check: one request per station through the service's own client and fetch, so
// the proxy, trust and time limits are the service's, and so is the failure text.
#include "check/station_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "check/output.h"
#include "common/duration.h"
#include "config/config.h"
#include "metrics/registry.h"
#include "weather/families.h"
#include "weather/weather.h"

namespace skyvane::check {
namespace {

constexpr std::string_view kDefaultConfig = "/etc/skyvane/skyvane.yaml";

}  // namespace

// Handles the arguments, the configuration, the metrics and then one fetch per ID in the order
// given. A failed station does not stop the ones after it; the count of failures decides the exit
// status at the end.
int RunStationCheck(const std::vector<std::string>& args) {
  std::string file;
  bool fileGiven = false;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      // As the last argument the option has no value. Otherwise the ++i below steps over the
      // value, so that it is not read as a station ID.
      if (i + 1 == args.size()) return UsageError(fmt::format("{} needs a file", a));
      file = args[++i];
      fileGiven = true;
    } else if (a.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so "--config=a.yaml" gives "a.yaml".
      file = a.substr(9);
      fileGiven = true;
    } else if (a == "--") {
      // After "--" the rest are IDs even when they start with a dash; the + 1 leaves out the "--"
      // itself.
      ids.insert(ids.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(fmt::format("unknown option {}", ShowText(a)));
    } else {
      // A lone "-" also ends up here, since an option needs more than one character.
      ids.push_back(a);
    }
  }
  if (ids.empty()) return UsageError("no station ID given");
  // The flag is tested, not the text, so an empty name given with -c is not replaced by the
  // default.
  if (!fileGiven) {
    // The service's own rule: the option, else SKYV_CFG, else the default path.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    const char* env = std::getenv("SKYV_CFG");
    file = env != nullptr ? std::string(env) : std::string(kDefaultConfig);
  }

  Report report(file);
  // The report names the file as it was given; the path to open is worked out on a copy.
  std::string path = file;
  if (auto r = canonizePath(path); !r) {
    report.Error({}, "", fmt::format("failed to canonize path: {}", r.error().message));
    return report.Finish(false);
  }
  Config conf;
  if (auto r = parseConf(path, conf); !r) {
    // The key may have been read before a later part failed, so it is masked before the error text
    // is printed. SetSecret ignores it if still empty.
    report.SetSecret(conf.APIKey);
    report.Error({}, "", fmt::format("does not load ({})", r.error().message));
    return report.Finish(false);
  }
  report.SetSecret(conf.APIKey);

  metrics::Registry registry;
  auto registered = weather::RegisterWeatherMetrics(registry);
  if (!registered) {
    report.Error({}, "", registered.error().message);
    return report.Finish(false);
  }
  const weather::WeatherMetrics& m = *registered;
  weather::Weather client(m, weather::DefaultBaseUrl());

  int failed = 0;
  for (const std::string& id : ids) {
    // A configured station keeps its name, so its label is the one the service sets.
    Station station{id, std::nullopt};
    // There is no break, so the last of several entries with the same ID wins. An ID that is not
    // configured is still asked for.
    for (const Station& s : *conf.Stations) {
      if (s.ID == id) station = s;
    }
    client.Configure({station});
    // The steady clock keeps the measured time right when the system clock is set meanwhile.
    const auto started = std::chrono::steady_clock::now();
    const Result<void> r = client.Fetch({station}, conf.APIKey);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string label = station.GetLabel();
    if (!r) {
      ++failed;
      // Dump does not raise the error count; the single Error after the loop does that for all
      // failed stations.
      report.Dump(fmt::format("{}: failed after {}: {}", ShowText(id), FormatDuration(took),
                              r.error().message));
      continue;
    }
    std::string out =
        fmt::format("{}: ok in {}, station=\"{}\"\n", ShowText(id), FormatDuration(took), label);
    // Each name must stand beside its own gauge, or a value would be printed under another
    // family's name.
    const std::pair<const weather::FamilySpec*, metrics::GaugeFamily*> gauges[] = {
        {&weather::kTemp, m.temp},
        {&weather::kHumidity, m.humidity},
        {&weather::kWindSpeed, m.windSpeed},
        {&weather::kWindGust, m.windGust},
        {&weather::kPressure, m.pressure},
        {&weather::kPrecipRate, m.precipRate},
        {&weather::kPrecipAccum, m.precipAccum},
        {&weather::kSolarRadiation, m.solarRadiation},
    };
    for (const auto& [spec, family] : gauges) {
      out += fmt::format("  {} {}\n", spec->name, family->WithLabelValue(label).Value());
    }
    // Dump adds a newline of its own, so the last one is dropped here.
    out.pop_back();
    report.Dump(out);
  }
  client.Shutdown();
  if (failed > 0) {
    // An ID given twice is fetched and counted twice, so both numbers count requests, as in "2 of
    // 3 station(s) failed".
    report.Error({}, "", fmt::format("{} of {} station(s) failed", failed, ids.size()));
  }
  return report.Finish(false);
}

}  // namespace skyvane::check
