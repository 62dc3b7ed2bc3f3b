/*
 * Registers the fourteen weather and refresh-health families and hands back their pointers in one
 * WeatherMetrics. Each family's name, help text and label come from its spec, and add stores the
 * registered family in the matching field; one failed registration makes the whole call fail.
 */
#include <string>

#include "weather/families.h"
#include "weather/weather.h"

namespace skyvane::weather {
namespace {

// Registers the family `spec` names into `family`, a gauge or counter family as the field is.
template <typename Metric>
Result<void> add(metrics::Registry& registry, const FamilySpec& spec,
                 metrics::Family<Metric>*& family) {
  auto registered = registry.Register<Metric>(std::string(spec.name), std::string(spec.help),
                                              std::string(spec.labelName));
  // On failure the field keeps its null pointer.
  if (!registered) return registered.error();
  family = *registered;
  return {};
}

}  // namespace

Result<WeatherMetrics> RegisterWeatherMetrics(metrics::Registry& registry) {
  WeatherMetrics m;
  // Braced initialisers run from left to right, so this list is the order of registration. All
  // entries are tried, even after one has failed.
  const Result<void> outcomes[] = {
      add(registry, kTemp, m.temp),
      add(registry, kHumidity, m.humidity),
      add(registry, kWindSpeed, m.windSpeed),
      add(registry, kWindGust, m.windGust),
      add(registry, kPressure, m.pressure),
      add(registry, kPrecipRate, m.precipRate),
      add(registry, kPrecipAccum, m.precipAccum),
      add(registry, kSolarRadiation, m.solarRadiation),
      add(registry, kLastSuccess, m.lastSuccess),
      add(registry, kFailures, m.failures),
      add(registry, kFetchDuration, m.fetchDuration),
      add(registry, kRequests, m.requests),
      add(registry, kObservationTime, m.observationTime),
      add(registry, kRateLimitedUntil, m.rateLimitedUntil),
  };
  // With several failures, the earliest in the list is returned.
  for (const Result<void>& outcome : outcomes) {
    if (!outcome) return outcome.error();
  }
  return m;
}

}  // namespace skyvane::weather
