// Cost of one scrape's gather and encoding at 1,000 and 10,000 stations (eight weather
// families plus the refresh-health, handler, process and run-time families), in every format,
// plain and gzip, from the render cache and rendered afresh.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"

#ifdef SKYVANE_BENCH_PROMETHEUS_CPP
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#endif

namespace {

using skyvane::metrics::Format;
using skyvane::metrics::Registry;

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

std::string stationLabel(int i) { return "KCASANFR" + std::to_string(100000 + i); }

// Values as a station reports them: one or two decimals.
double value(int family, int station) { return (station % 977) / 10.0 + family * 3.25; }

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
      for (int s = 0; s < stations; ++s) family.WithLabelValue(stationLabel(s)).Set(value(f, s));
    }
    auto& last = AddGaugeFamily(registry, "skyvane_station_last_success_timestamp_seconds",
                                "Unix time of the station's last successful observation.", "station");
    auto& failures = AddCounterFamily(registry, "skyvane_station_request_failures_total",
                                      "Failed observation requests by station.", "station");
    for (int s = 0; s < stations; ++s) {
      last.WithLabelValue(stationLabel(s)).Set(1734300000 + s % 60);
      failures.WithLabelValue(stationLabel(s)).Inc(s % 3);
    }
    AddGaugeFamily(registry, "skyvane_fetch_duration_seconds", "Duration of the last fetch of all stations.", "")
        .WithLabelValue("")
        .Set(1.234);
    handler = skyvane::metrics::MakeExpositionHandler(registry);
  }
};

Setup& setupFor(int stations, bool procCollectors = true) {
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::unique_ptr<Setup>> setups;
  std::lock_guard lock(mu);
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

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
  if (state.range(1) != 0) request.headers.emplace_back("Accept-Encoding", "gzip");
  std::size_t bytes = 0;
  {
    skyvane::http::Response warm;
    setup.handler(request, warm);
  }
  for (auto _ : state) {
    skyvane::http::Response response;
    setup.handler(request, response);
    bytes = response.Body().size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Handler)
    ->ArgNames({"stations", "gzip"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// The same cached render without the /proc reads: what the process statistics cost per scrape.
void BM_RenderNoProc(benchmark::State& state) {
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
  auto& temp = AddGaugeFamily(setup.registry, kWeather[0][0], kWeather[0][1], "station");
  for (int s = 0; s < stations; ++s) gauges.push_back(&temp.WithLabelValue(stationLabel(s)));
  double bump = 0;
  for (auto _ : state) {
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

#ifdef SKYVANE_BENCH_PROMETHEUS_CPP
void BM_PrometheusCpp(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  auto registry = std::make_shared<prometheus::Registry>();
  for (int f = 0; f < 8; ++f) {
    auto& family = prometheus::BuildGauge().Name(kWeather[f][0]).Help(kWeather[f][1]).Register(*registry);
    for (int s = 0; s < stations; ++s) family.Add({{"station", stationLabel(s)}}).Set(value(f, s));
  }
  prometheus::TextSerializer serializer;
  std::string out;
  for (auto _ : state) {
    out = serializer.Serialize(registry->Collect());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PrometheusCpp)->ArgName("stations")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
