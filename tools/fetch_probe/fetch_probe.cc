// fetch_probe: runs the observation fetch against a service and prints what it produced.
//
//   fetch_probe --key KEY [--debug] [--base-url URL] [--repeat N] [--settle-ms MS]
//               [--stations-file FILE] STATION_ID[=NAME] ...
//
// --stations-file adds the stations of FILE, one STATION_ID[=NAME] a line (for more than a
// command line holds).
//
// --settle-ms waits that long after each fetch before counting descriptors and memory, so that
// the client has closed what it does not keep.
//
// Prints one JSON object on standard output:
//   {"error": <text or null>, "gauges": {"<family>": {"<label>": <value>, ...}, ...},
//    "seconds": <wall time of the (last) fetch>, "runs": [<seconds of each fetch>],
//    "errors": [<error text or null of each fetch>],
//    "transfers": <requests sent>, "connections": <connections opened>,
//    "fds": [<descriptors open after each fetch>], "rss_anon_kib": [<RssAnon after each fetch>]}
// and exits 0 whether or not the fetch failed (2 on a usage error).

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/memory_metrics.h"
#include "log/logger.h"
#include "weather/weather.h"

namespace {

int Usage(const char* msg) {
  std::fprintf(stderr,
               "fetch_probe: %s\nusage: fetch_probe --key KEY [--debug] [--base-url URL] "
               "[--repeat N] [--settle-ms MS] [--stations-file FILE] STATION_ID[=NAME] ...\n",
               msg);
  return 2;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  skyvane::log::AppendJsonEscaped(out, s);
  out += '"';
  return out;
}

std::string Number(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

// Descriptors open now, the one that lists them left out.
long OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

long RssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// A whole decimal count of at least `min` in `text` (null when the option had no value).
bool CountOf(const char* text, long min, long& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= min;
}

skyvane::Station StationOf(const std::string& arg) {
  skyvane::Station s;
  const std::size_t eq = arg.find('=');
  s.ID = arg.substr(0, eq);
  if (eq != std::string::npos) s.Name = arg.substr(eq + 1);
  return s;
}

std::string List(const std::vector<long>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  using skyvane::Station;
  std::string key;
  bool haveKey = false, debug = false;
  std::string baseUrl = skyvane::weather::DefaultBaseUrl();
  long repeat = 1;
  long settleMs = 0;
  std::vector<Station> stations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--key") {
      const char* v = next();
      if (v == nullptr) return Usage("--key needs a value");
      key = v;
      haveKey = true;
    } else if (arg == "--debug") {
      debug = true;
    } else if (arg == "--base-url") {
      const char* v = next();
      if (v == nullptr) return Usage("--base-url needs a value");
      baseUrl = v;
    } else if (arg == "--repeat") {
      if (!CountOf(next(), 1, repeat)) return Usage("--repeat needs a positive count");
    } else if (arg == "--settle-ms") {
      if (!CountOf(next(), 0, settleMs)) return Usage("--settle-ms needs a count of milliseconds");
    } else if (arg == "--stations-file") {
      const char* v = next();
      if (v == nullptr) return Usage("--stations-file needs a value");
      std::ifstream file(v);
      if (!file) return Usage("--stations-file cannot be read");
      std::string line;
      while (std::getline(file, line)) {
        if (!line.empty()) stations.push_back(StationOf(line));
      }
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option");
    } else {
      stations.push_back(StationOf(arg));
    }
  }
  if (!haveKey) return Usage("--key is required");

  skyvane::weather::MemoryWeatherMetrics families;
  skyvane::weather::Weather weather(families.Pointers(), baseUrl);
  if (debug) weather.EnableDebugLog();

  std::vector<double> runs;
  std::vector<std::string> errors;
  std::vector<long> fds;
  std::vector<long> rssAnon;
  std::string error = "null";
  for (long r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const skyvane::Result<void> result = weather.Fetch(stations, key);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    error = result ? "null" : Quoted(result.error().message);
    errors.push_back(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    fds.push_back(OpenDescriptors());
    rssAnon.push_back(RssAnonKib());
  }

  std::string out = "{\"error\": " + error + ", \"gauges\": {";
  bool firstFamily = true;
  for (const auto& [family, series] : families.Snapshot()) {
    out += firstFamily ? "" : ", ";
    firstFamily = false;
    out += Quoted(family) + ": {";
    bool first = true;
    for (const auto& [label, value] : series) {
      out += first ? "" : ", ";
      first = false;
      out += Quoted(label) + ": " + Number(value);
    }
    out += '}';
  }
  out += "}, \"seconds\": " + Number(runs.back()) + ", \"runs\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) out += (i > 0 ? ", " : "") + Number(runs[i]);
  out += "], \"errors\": [";
  for (std::size_t i = 0; i < errors.size(); ++i) out += (i > 0 ? ", " : "") + errors[i];
  const auto stats = weather.ClientStats();
  out += fmt::format(
      "], \"transfers\": {}, \"connections\": {}, \"fds\": {}, \"rss_anon_kib\": {}}}\n",
      stats.transfers, stats.connectionsOpened, List(fds), List(rssAnon));
  std::fputs(out.c_str(), stdout);
  return 0;
}
