#include <string>

#include "weather/families.h"
#include "weather/weather.h"

namespace skyvane::weather {

WeatherMetrics RegisterWeatherMetrics(metrics::Registry& registry) {
  metrics::GaugeFamily* gauges[std::size(kFamilySpecs)] = {};
  metrics::CounterFamily* counters[std::size(kFamilySpecs)] = {};
  for (std::size_t i = 0; i < std::size(kFamilySpecs); ++i) {
    const FamilySpec& f = kFamilySpecs[i];
    if (f.counter) {
      counters[i] = &metrics::AddCounterFamily(registry, std::string(f.name), std::string(f.help),
                                               std::string(f.labelName));
    } else {
      gauges[i] = &metrics::AddGaugeFamily(registry, std::string(f.name), std::string(f.help),
                                           std::string(f.labelName));
    }
  }
  WeatherMetrics m;
  m.temp = gauges[0];
  m.humidity = gauges[1];
  m.windSpeed = gauges[2];
  m.windGust = gauges[3];
  m.pressure = gauges[4];
  m.precipRate = gauges[5];
  m.precipAccum = gauges[6];
  m.solarRadiation = gauges[7];
  m.lastSuccess = gauges[8];
  m.failures = counters[9];
  m.fetchDuration = gauges[10];
  m.requests = counters[11];
  return m;
}

}  // namespace skyvane::weather
