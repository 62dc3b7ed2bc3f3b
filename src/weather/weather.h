#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "metrics/registry.h"

namespace skyvane::weather {

inline const Error ErrNoObservation{"no observations were received"};
inline const Error ErrFetchCancelled{"fetch cancelled"};

// Lets another thread end one fetch early (Weather::Cancel). Its requests in flight and queued
// fail at once, and from then on the fetch sets no gauge and counts no failure: what it would
// still bring in was asked with a configuration that is no longer in force.
struct FetchCancel {
  std::atomic<bool> requested{false};
};

// Where a fetch publishes: the eight weather families (label `station`) and the refresh-health
// families under the skyvane_ prefix. Each field's name and help text are in weather/families.h,
// in the constant named after the field (kTemp for temp).
struct WeatherMetrics {
  metrics::GaugeFamily* temp = nullptr;
  metrics::GaugeFamily* humidity = nullptr;
  metrics::GaugeFamily* windSpeed = nullptr;
  metrics::GaugeFamily* windGust = nullptr;
  metrics::GaugeFamily* pressure = nullptr;
  metrics::GaugeFamily* precipRate = nullptr;
  metrics::GaugeFamily* precipAccum = nullptr;
  metrics::GaugeFamily* solarRadiation = nullptr;
  // skyvane_station_last_success_timestamp_seconds{station}
  metrics::GaugeFamily* lastSuccess = nullptr;
  metrics::CounterFamily* failures = nullptr;     // skyvane_station_request_failures_total{station}
  metrics::GaugeFamily* fetchDuration = nullptr;  // skyvane_fetch_duration_seconds (no label)
  metrics::CounterFamily* requests = nullptr;     // skyvane_station_requests_total{station}
  // skyvane_station_observation_timestamp_seconds{station}: the first observation's epoch
  metrics::GaugeFamily* observationTime = nullptr;
  // skyvane_station_rate_limited_until_timestamp_seconds{station}, with respectRateLimits only
  metrics::GaugeFamily* rateLimitedUntil = nullptr;
};

// What a fetch does beyond asking every station once; the defaults change nothing.
struct FetchOptions {
  // A failure names its station ("station <id>: ...").
  bool nameStation = false;
  // Keep to 429/503 Retry-After and back off after a 429 (weather/rate_limit.h); a waiting
  // station is not asked and does not fail the fetch.
  bool respectRateLimits = false;
  // The refresh interval: the back-off's step.
  std::chrono::nanoseconds interval{0};
};

// Registers the families above in the registry, the eight weather families first in their
// documented order; fails with the registry's text when one cannot be registered.
Result<WeatherMetrics> RegisterWeatherMetrics(metrics::Registry& registry);

// The observation client and the fetch. Created once at process start; Fetch may run from
// several threads at once.
class Weather {
 public:
  // baseUrl: "https://<host>/v2/pws/observations/current". `idleClosed` runs on the client's
  // thread whenever it has closed its kept connections between fetches, and when a new thread
  // has taken over from the one that carried a fetch of many stations.
  Weather(WeatherMetrics metrics, std::string baseUrl, std::function<void()> idleClosed = {});
  ~Weather();
  Weather(const Weather&) = delete;
  Weather& operator=(const Weather&) = delete;

  // Makes the per-station skyvane_* series follow the station list: series of labels not in
  // it are dropped, and every listed station gets its request and failure counters at 0. From
  // the first call on, a result for a station no longer listed (a fetch that started before a
  // reload) leaves these series alone. The weather gauges are not affected: theirs are never
  // removed.
  void Configure(const std::vector<Station>& stations);
  // Switches the client's plain-text exchange log on (never off again).
  void EnableDebugLog();
  // Fetches every station at once and sets its gauges; the failure recorded last, if any.
  // With `cancel`, the fetch can be ended early; it then returns ErrFetchCancelled.
  Result<void> Fetch(const std::vector<Station>& stations, const std::string& apiKey,
                     const FetchCancel* cancel = nullptr, const FetchOptions& options = {});
  void Cancel(FetchCancel& cancel);
  // Ends every request in flight at once and fails all later ones; for the service's stop.
  void Shutdown();

  // What the client has done since it was made: requests sent, connections opened.
  struct Counts {
    std::uint64_t transfers = 0;
    std::uint64_t connectionsOpened = 0;
    std::uint64_t bodyBytesPeak = 0;
  };
  Counts ClientStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The base resource built from the SKYVANE_OBSERVATION_HOST build setting.
std::string DefaultBaseUrl();

// The identification sent as User-Agent.
std::string UserAgent();

}  // namespace skyvane::weather
