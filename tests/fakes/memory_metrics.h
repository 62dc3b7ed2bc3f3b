/*
 * Keeps gauge and counter values as atomics inside mutex-guarded maps, so what a run recorded can
 * be read back as plain maps. A family creates a series the first time its label is asked for and
 * returns a reference, through which later updates bypass the family's lock. MemoryWeatherMetrics
 * owns the families, lends them out through Pointers() and reads them back through Snapshot(), so
 * it must outlive whatever holds those pointers.
 */
#pragma once
// Families that only keep their values in memory: for tools and tests that run a fetch without
// the process-wide registry.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"
#include "weather/families.h"
#include "weather/weather.h"

namespace skyvane::weather {

class MemoryGauge : public metrics::Gauge {
 public:
  void Set(double v) override { value_.store(v); }
  double Value() const override { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class MemoryCounter : public metrics::Counter {
 public:
  void Inc(double delta) override {
    double cur = value_.load();
    // A failed exchange loads the stored value into cur, so the retry adds to fresh data. With 3
    // stored and delta 2, another thread's write of 4 makes the first try fail and the second
    // store 6.
    while (!value_.compare_exchange_weak(cur, cur + delta)) {
    }
  }
  double Value() const override { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

// Thread-safe; series are kept in label order.
template <typename Metric, typename Base, typename Family>
class MemoryFamily : public Family {
 public:
  // The reference outlives the lock because a std::map does not move its nodes; it ends when
  // Remove erases the label.
  Base& WithLabelValue(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = series_.find(label);
    // Built in place, starting at 0, because a metric holding an atomic can be neither copied nor
    // moved.
    if (it == series_.end()) it = series_.try_emplace(std::string(label)).first;
    return it->second;
  }
  void Remove(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto it = series_.find(label); it != series_.end()) series_.erase(it);
  }
  std::vector<std::string> LabelValues() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, m] : series_) out.push_back(label);
    return out;
  }
  std::map<std::string, double> Values() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, double> out;
    for (const auto& [label, m] : series_) out.emplace(label, m.Value());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, Metric, std::less<>> series_;
};

using MemoryGaugeFamily = MemoryFamily<MemoryGauge, metrics::Gauge, metrics::GaugeFamily>;
using MemoryCounterFamily = MemoryFamily<MemoryCounter, metrics::Counter, metrics::CounterFamily>;

// All fourteen families of a fetch, in the order of kFamilySpecs.
struct MemoryWeatherMetrics {
  MemoryGaugeFamily temp, humidity, windSpeed, windGust, pressure, precipRate, precipAccum,
      solarRadiation, lastSuccess, fetchDuration;
  MemoryCounterFamily failures, requests;
  MemoryGaugeFamily observationTime, rateLimitedUntil;

  WeatherMetrics Pointers() {
    // Matched by position: failures goes between lastSuccess and fetchDuration, although it is
    // declared with the counters. Two swapped gauges would still compile.
    return {&temp,          &humidity,    &windSpeed,       &windGust,        &pressure,
            &precipRate,    &precipAccum, &solarRadiation,  &lastSuccess,     &failures,
            &fetchDuration, &requests,    &observationTime, &rateLimitedUntil};
  }
  // Label -> value per family name.
  std::map<std::string, std::map<std::string, double>> Snapshot() const {
    // Each index must pair with its own family. A family without series gives an empty map, not a
    // missing entry.
    return {{std::string(kFamilySpecs[0].name), temp.Values()},
            {std::string(kFamilySpecs[1].name), humidity.Values()},
            {std::string(kFamilySpecs[2].name), windSpeed.Values()},
            {std::string(kFamilySpecs[3].name), windGust.Values()},
            {std::string(kFamilySpecs[4].name), pressure.Values()},
            {std::string(kFamilySpecs[5].name), precipRate.Values()},
            {std::string(kFamilySpecs[6].name), precipAccum.Values()},
            {std::string(kFamilySpecs[7].name), solarRadiation.Values()},
            {std::string(kFamilySpecs[8].name), lastSuccess.Values()},
            {std::string(kFamilySpecs[9].name), failures.Values()},
            {std::string(kFamilySpecs[10].name), fetchDuration.Values()},
            {std::string(kFamilySpecs[11].name), requests.Values()},
            {std::string(kFamilySpecs[12].name), observationTime.Values()},
            {std::string(kFamilySpecs[13].name), rateLimitedUntil.Values()}};
  }
};

}  // namespace skyvane::weather
