// Cost of one scrape's gather and encoding at 1,000 and 10,000 stations (eight weather
// families plus the refresh-health, handler, process and run-time families), in every format,
// plain and gzip, from the render cache and rendered afresh; each per-scrape statistic on its
// own; and the eight weather families through prometheus-cpp against our registry.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "exposer/handler.h"
#include "metrics/gzip.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"

namespace {

using skyvane::metrics::Format;
using skyvane::metrics::Registry;

// The loops that fill the registries run to a literal 8, so a row added here is measured only once
// Setup and both BM_EightFamilies benchmarks count to 9. Row 0 is also looked up again by
// BM_RefreshThenScrape.
constexpr const char* kWeather[][2] = {
    {"thermals_outdoor_temp", "Outdoor temperature in degrees celcius"},
    {"thermals_outdoor_humidity", "Outdoor relative humidity"},
    {"thermals_outdoor_wind_speed", "Outdoor wind speed in km/h"},
    {"thermals_outdoor_wind_gust", "Outdoor wind gust speed in km/h"},
    {"thermals_outdoor_pressure", "Outdoor barometric pressure in hPa"},
    {"thermals_outdoor_precip_rate", "Outdoor precipitation rate of accumulation in mm/hr"},
    {"thermals_outdoor_precip_accum", "Outdoor precipitation total accumulation in mm"},
    {"thermals_outdoor_solar_radiation", "Outdoor solar radiation in watts/m2"},
};

// The offset keeps the number at six digits, so every label used here has the same length: 0 gives
// KCASANFR100000 and 9999 gives KCASANFR109999. Body size then grows with the number of stations,
// not with the width of their names.
std::string stationLabel(int i) { return "KCASANFR" + std::to_string(100000 + i); }

// Values as a station reports them: one or two decimals.
double value(int family, int station) { return (station % 977) / 10.0 + family * 3.25; }

// The registry is declared before the handler made from it, so it is destroyed after it.
struct Setup {
  Registry registry;
  skyvane::http::Handler handler;
  explicit Setup(int stations, bool procCollectors) {
    if (procCollectors) {
      registry.AddCollector(skyvane::metrics::NewProcessCollector());
      registry.AddCollector(skyvane::metrics::NewRuntimeCollector());
    }
    for (int f = 0; f < 8; ++f) {
      auto& family = AddGaugeFamily(registry, kWeather[f][0], kWeather[f][1], "station");
      // Values repeat every 977 stations: family 1, station 980 gives 3 / 10.0 + 3.25 = 3.55.
      for (int s = 0; s < stations; ++s) family.WithLabelValue(stationLabel(s)).Set(value(f, s));
    }
    auto& last =
        AddGaugeFamily(registry, "skyvane_station_last_success_timestamp_seconds",
                       "Unix time of the station's last successful observation.", "station");
    auto& failures = AddCounterFamily(registry, "skyvane_station_request_failures_total",
                                      "Failed observation requests by station.", "station");
    for (int s = 0; s < stations; ++s) {
      // Timestamps cycle through 60 values and failure counts through 0, 1 and 2: station 61 gets
      // 1734300001 and a count of 1.
      last.WithLabelValue(stationLabel(s)).Set(1734300000 + s % 60);
      failures.WithLabelValue(stationLabel(s)).Inc(s % 3);
    }
    AddGaugeFamily(registry, "skyvane_fetch_duration_seconds",
                   "Duration of the last fetch of all stations.", "")
        .WithLabelValue("")
        .Set(1.234);
    handler = skyvane::exposer::MakeExpositionHandler(registry);
  }
};

// Keeps one Setup per pair of arguments until the process exits, because the benchmark library may
// enter a function several times while it settles the iteration count. The Setup is shared, so
// values set by one benchmark are still there for the next: BM_RefreshThenScrape changes the
// registry that BM_RenderNoProc also renders.
Setup& setupFor(int stations, bool procCollectors = true) {
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::unique_ptr<Setup>> setups;
  std::lock_guard lock(mu);
  // A first request inserts a null pointer, which the next line fills. The lock is held through
  // the construction, so two threads cannot build the same Setup twice.
  auto& s = setups[{stations, procCollectors}];
  if (!s) s = std::make_unique<Setup>(stations, procCollectors);
  return *s;
}

// Args: stations, format, gzip, cached.
void BM_Render(benchmark::State& state) {
  Setup& setup = setupFor(static_cast<int>(state.range(0)));
  skyvane::metrics::RenderOptions options;
  options.format = static_cast<Format>(state.range(1));
  options.gzip = state.range(2) != 0;
  options.useCache = state.range(3) != 0;
  // Scratch and output live outside the loop, so storage grown by the warm-up render can be reused
  // and its first allocation stays out of the timing.
  skyvane::metrics::RenderScratch scratch;
  std::string out;
  // Fills the render cache (once per change of values), so the loop measures scrapes.
  (void)setup.registry.Render(options, scratch, out);
  for (auto _ : state) {
    auto r = setup.registry.Render(options, scratch, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
  // Assumes that each iteration produced as many bytes as the last one; the process statistics can
  // change a body's length slightly between renders.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The order of the arguments must match the state.range() indexes in BM_Render. Two station
// counts, two gzip settings and two cache settings make 8 runs per format. The format number is
// cast straight to Format, so the enumerators have to run from 0 to kFormatCount - 1.
void renderArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stations", "format", "gzip", "cached"});
  for (int stations : {1000, 10000}) {
    for (int format = 0; format < skyvane::metrics::kFormatCount; ++format) {
      for (int gzip : {0, 1}) {
        for (int cached : {1, 0}) b->Args({stations, format, gzip, cached});
      }
    }
  }
}
BENCHMARK(BM_Render)->Apply(renderArgs)->Unit(benchmark::kMicrosecond);

// The whole handler (negotiation, pools, counters) as the server calls it. Args: stations, gzip.
void BM_Handler(benchmark::State& state) {
  Setup& setup = setupFor(static_cast<int>(state.range(0)));
  skyvane::http::Request request;
  request.method = "GET";
  request.target = "/metrics";
  // Without gzip no Accept-Encoding header is sent at all, so the negotiation sees a request that
  // states no preference.
  if (state.range(1) != 0) request.headers.emplace_back("Accept-Encoding", "gzip");
  std::size_t bytes = 0;
  {
    // One untimed call through the handler itself, so that first-call work is done before the
    // loop. The scope releases this response before timing starts.
    skyvane::http::Response warm;
    setup.handler(request, warm);
  }
  for (auto _ : state) {
    // A new response per iteration, as each request would have, so its construction and
    // destruction are part of the measured time. The size is copied out because the response is
    // gone when the loop ends.
    skyvane::http::Response response;
    setup.handler(request, response);
    bytes = response.BodySize();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Handler)
    ->ArgNames({"stations", "gzip"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// The same cached render without the /proc reads: what the process statistics cost per scrape.
void BM_RenderNoProc(benchmark::State& state) {
  // Passing false leaves out both collectors, so the difference from BM_Render covers the run-time
  // statistics as well as the process ones.
  Setup& setup = setupFor(static_cast<int>(state.range(0)), false);
  skyvane::metrics::RenderOptions options;
  options.gzip = state.range(1) != 0;
  skyvane::metrics::RenderScratch scratch;
  std::string out;
  (void)setup.registry.Render(options, scratch, out);
  for (auto _ : state) {
    auto r = setup.registry.Render(options, scratch, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderNoProc)
    ->ArgNames({"stations", "gzip"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// A value change of every station followed by a scrape: the cost paid once per refresh.
void BM_RefreshThenScrape(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  Setup& setup = setupFor(stations, false);
  skyvane::metrics::RenderOptions options;
  options.gzip = state.range(1) != 0;
  skyvane::metrics::RenderScratch scratch;
  std::string out;
  std::vector<skyvane::metrics::Gauge*> gauges;
  // Setup has already added this family to the same registry; name, help and label are repeated
  // exactly to reach its gauges.
  auto& temp = AddGaugeFamily(setup.registry, kWeather[0][0], kWeather[0][1], "station");
  // Gauge pointers are collected beforehand so that the loop times setting and rendering, not
  // building labels and looking them up.
  for (int s = 0; s < stations; ++s) gauges.push_back(&temp.WithLabelValue(stationLabel(s)));
  double bump = 0;
  for (auto _ : state) {
    // Each round sets a value that the round before did not (0.5, 1.0, 1.5, ...), so the render
    // always follows a real change. Only the temperature family changes; the other seven keep
    // their values.
    bump += 0.5;
    for (auto* g : gauges) g->Set(bump);
    auto r = setup.registry.Render(options, scratch, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefreshThenScrape)
    ->ArgNames({"stations", "gzip"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// The answer as the handler builds it: cached renders referenced, per-scrape bytes rendered.
// Args: stations, format, gzip.
void BM_RenderPieces(benchmark::State& state) {
  Setup& setup = setupFor(static_cast<int>(state.range(0)));
  skyvane::metrics::RenderOptions options;
  options.format = static_cast<Format>(state.range(1));
  options.gzip = state.range(2) != 0;
  skyvane::metrics::RenderScratch scratch;
  std::string fresh;
  std::vector<skyvane::metrics::RenderedPiece> pieces;
  (void)setup.registry.Render(options, scratch, fresh, pieces);
  for (auto _ : state) {
    auto r = setup.registry.Render(options, scratch, fresh, pieces);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pieces.data());
  }
  // Taken from the last render. This counts only the bytes rendered for that scrape, so it is not
  // the size of the whole answer and should not be compared with body_bytes.
  state.counters["fresh_bytes"] = static_cast<double>(fresh.size());
  state.counters["pieces"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_RenderPieces)
    ->ArgNames({"stations", "format", "gzip"})
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 1})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 0})
    ->Unit(benchmark::kMicrosecond);

// --- Each per-scrape statistic on its own.

void BM_ReadProcSelfStat(benchmark::State& state) {
  // The file object and the buffer are made once, so the loop times Read alone.
  skyvane::metrics::ProcFile f("/proc/self/stat");
  std::string buffer;
  for (auto _ : state) benchmark::DoNotOptimize(f.Read(buffer));
}
BENCHMARK(BM_ReadProcSelfStat);

void BM_ReadProcSelfNetstat(benchmark::State& state) {
  skyvane::metrics::ProcFile f("/proc/self/net/netstat");
  std::string buffer;
  for (auto _ : state) benchmark::DoNotOptimize(f.Read(buffer));
}
BENCHMARK(BM_ReadProcSelfNetstat);

void BM_ParseProcSelfStat(benchmark::State& state) {
  // Read once before the loop, so only the parsing is timed and every iteration parses the same
  // text; BM_ReadProcSelfStat has the cost of reading.
  const auto text = skyvane::metrics::ReadProcFile("/proc/self/stat").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(skyvane::metrics::ParseProcStat(text));
}
BENCHMARK(BM_ParseProcSelfStat);

void BM_ParseNetstat(benchmark::State& state) {
  const auto text = skyvane::metrics::ReadProcFile("/proc/self/net/netstat").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(skyvane::metrics::ParseNetstat(text));
}
BENCHMARK(BM_ParseNetstat);

void BM_GetrlimitTwice(benchmark::State& state) {
  for (auto _ : state) {
    // The reported time is for the pair of calls, not for one.
    rlimit a{}, b{};
    benchmark::DoNotOptimize(getrlimit(RLIMIT_NOFILE, &a));
    benchmark::DoNotOptimize(getrlimit(RLIMIT_AS, &b));
  }
}
BENCHMARK(BM_GetrlimitTwice);

void BM_Getrusage(benchmark::State& state) {
  for (auto _ : state) {
    rusage ru{};
    benchmark::DoNotOptimize(getrusage(RUSAGE_SELF, &ru));
  }
}
BENCHMARK(BM_Getrusage);

// Holds `n` open descriptors in all (those already open included) while a benchmark runs.
class OpenFds {
 public:
  explicit OpenFds(long n) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit may be below the 5,000 descriptors asked for, and a process may raise it up
    // to the hard limit without privileges. It stays raised after this object is gone.
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    // open() returns the lowest free number, so with 0 to 4 in use the probe is 5 and five
    // descriptors are open. For n = 10 the loop then opens five more, the first of them reusing
    // number 5.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    long have = probe;  // descriptors below the lowest free one are open
    close(probe);
    while (have < n) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // At the descriptor limit the object settles for fewer than n; the benchmark's fds counter
      // shows how many were really counted.
      if (fd < 0) break;
      fds_.push_back(fd);
      ++have;
    }
  }
  ~OpenFds() {
    for (int fd : fds_) close(fd);
  }
  // A copy would close the same descriptor numbers a second time, by when they might belong to
  // something else.
  OpenFds(const OpenFds&) = delete;
  OpenFds& operator=(const OpenFds&) = delete;

 private:
  std::vector<int> fds_;
};

// Args: open descriptors, method (0: readdir walk of a kept directory stream, as before;
// 1: one getdents64 pass into a large buffer; 2: the fd directory's size).
void BM_CountFds(benchmark::State& state) {
  const OpenFds hold(state.range(0));
  const int method = static_cast<int>(state.range(1));
  // Both handles are opened whichever method runs, so all three face the same directory. They come
  // on top of the held descriptors: with 10 held, the process has 12 open.
  DIR* stream = opendir("/proc/self/fd");
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t n = 0;
  for (auto _ : state) {
    if (method == 0) {
      // The previous pass left the stream at its end. Without rewinding, every iteration after the
      // first would count 0.
      rewinddir(stream);
      n = 0;
      while (const dirent* e = readdir(stream)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ++n;
      }
    } else if (method == 1) {
      // A failed count becomes 0, which then shows up in the fds counter.
      n = skyvane::metrics::CountFdsByListing(dir).value_or(0);
    } else {
      n = skyvane::metrics::CountFdsBySize(dir).value_or(0);
    }
    benchmark::DoNotOptimize(n);
  }
  closedir(stream);
  close(dir);
  state.counters["fds"] = static_cast<double>(n);
}
// Three descriptor counts times three methods give nine runs.
BENCHMARK(BM_CountFds)
    ->ArgNames({"fds", "method"})
    ->ArgsProduct({{10, 1000, 5000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_ProcessCollect(benchmark::State& state) {
  auto c = skyvane::metrics::NewProcessCollector();
  std::vector<skyvane::metrics::FamilySnapshot> out;
  for (auto _ : state) {
    // Collect appends to the vector, so without clearing it the snapshots of all iterations would
    // pile up. Clearing keeps the capacity for the next round.
    out.clear();
    benchmark::DoNotOptimize(c->Collect(out));
  }
}
BENCHMARK(BM_ProcessCollect)->Unit(benchmark::kMicrosecond);

void BM_RuntimeCollect(benchmark::State& state) {
  // One collector serves all iterations, so its construction is not timed.
  auto c = skyvane::metrics::NewRuntimeCollector();
  std::vector<skyvane::metrics::FamilySnapshot> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(c->Collect(out));
  }
}
BENCHMARK(BM_RuntimeCollect)->Unit(benchmark::kMicrosecond);

// The per-scrape families' text as one piece of a gzip answer: stored, as a scrape does it
// (level 0), or compressed at level 1 or 6, to show what compressing it at every scrape costs.
void BM_DeflatePerScrapeText(benchmark::State& state) {
  Registry registry;
  registry.AddCollector(skyvane::metrics::NewProcessCollector());
  registry.AddCollector(skyvane::metrics::NewRuntimeCollector());
  // Never called. It is made before the render so that whatever it registers is included in the
  // text.
  auto handler = skyvane::exposer::MakeExpositionHandler(registry);
  auto rendered = registry.Render(skyvane::metrics::RenderOptions{});
  const std::string text = rendered ? *rendered : std::string();
  const int level = static_cast<int>(state.range(0));
  // Stays empty at level 0, and that emptiness selects the stored path in the loop. At other
  // levels one deflater serves all iterations, so its set-up is not timed.
  std::optional<skyvane::metrics::Deflater> deflater;
  if (level > 0) deflater.emplace(level);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (deflater) {
      deflater->AppendPiece(text, out);
    } else {
      skyvane::metrics::AppendStoredPiece(text, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["in_bytes"] = static_cast<double>(text.size());
  // Set against in_bytes this gives the compression ratio; the stored piece cannot be smaller than
  // its input.
  state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DeflatePerScrapeText)
    ->ArgName("level")
    ->Arg(0)
    ->Arg(1)
    ->Arg(skyvane::metrics::Deflater::kKeptLevel)
    ->Unit(benchmark::kMicrosecond);

// --- The same eight weather families through prometheus-cpp and through our registry.

void BM_EightFamiliesPrometheusCpp(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  auto registry = std::make_shared<prometheus::Registry>();
  for (int f = 0; f < 8; ++f) {
    auto& family =
        prometheus::BuildGauge().Name(kWeather[f][0]).Help(kWeather[f][1]).Register(*registry);
    // Same names, help texts, labels and values as in BM_EightFamiliesOurs, so the two body sizes
    // can be compared.
    for (int s = 0; s < stations; ++s) family.Add({{"station", stationLabel(s)}}).Set(value(f, s));
  }
  prometheus::TextSerializer serializer;
  std::string out;
  for (auto _ : state) {
    // Collect() copies every metric into new family objects and Serialize() returns a new string,
    // so both allocations are timed at each scrape. Our registry writes into a string that is kept
    // between iterations.
    out = serializer.Serialize(registry->Collect());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EightFamiliesPrometheusCpp)
    ->ArgName("stations")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// Args: stations, cached (0: every series rendered afresh, as prometheus-cpp does; 1: from the
// render cache, as a scrape between two refreshes).
void BM_EightFamiliesOurs(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  // A registry of its own rather than one from setupFor, whose additional families prometheus-cpp
  // would not have to render.
  Registry registry;
  for (int f = 0; f < 8; ++f) {
    auto& family = AddGaugeFamily(registry, kWeather[f][0], kWeather[f][1], "station");
    for (int s = 0; s < stations; ++s) family.WithLabelValue(stationLabel(s)).Set(value(f, s));
  }
  skyvane::metrics::RenderOptions options;
  options.useCache = state.range(1) != 0;
  skyvane::metrics::RenderScratch scratch;
  std::string out;
  (void)registry.Render(options, scratch, out);
  for (auto _ : state) {
    auto r = registry.Render(options, scratch, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
// The runs with cached 0 are the ones to set against BM_EightFamiliesPrometheusCpp.
BENCHMARK(BM_EightFamiliesOurs)
    ->ArgNames({"stations", "cached"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
