/*
 * Checks that RegisterWeatherMetrics puts the right registry family behind each field of
 * WeatherMetrics, and that it reports an error when a name is already taken by another kind of
 * metric. Both tests use a fresh registry, so neither sees the other's families.
 */
#include <string>

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "weather/families.h"
#include "weather/weather.h"

namespace skyvane::weather {
namespace {

TEST(RegisterWeatherMetricsTest, EachFieldGetsTheFamilyOfItsName) {
  metrics::Registry r;
  auto got = RegisterWeatherMetrics(r);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const WeatherMetrics& m = *got;
  const std::pair<const FamilySpec*, metrics::GaugeFamily*> gauges[] = {
      {&kTemp, m.temp},
      {&kHumidity, m.humidity},
      {&kWindSpeed, m.windSpeed},
      {&kWindGust, m.windGust},
      {&kPressure, m.pressure},
      {&kPrecipRate, m.precipRate},
      {&kPrecipAccum, m.precipAccum},
      {&kSolarRadiation, m.solarRadiation},
      {&kLastSuccess, m.lastSuccess},
      {&kFetchDuration, m.fetchDuration},
      {&kObservationTime, m.observationTime},
      {&kRateLimitedUntil, m.rateLimitedUntil},
  };
  for (const auto& [spec, family] : gauges) {
    ASSERT_NE(family, nullptr) << spec->name;
    // Adding the same name, help and label again must return the family already registered, so
    // comparing addresses shows that the field points to the family of its own spec. Two swapped
    // fields would both fail here.
    EXPECT_EQ(family, &r.AddGauge(std::string(spec->name), std::string(spec->help),
                                  std::string(spec->labelName)))
        << spec->name;
  }
  const std::pair<const FamilySpec*, metrics::CounterFamily*> counters[] = {
      {&kFailures, m.failures},
      {&kRequests, m.requests},
  };
  for (const auto& [spec, family] : counters) {
    ASSERT_NE(family, nullptr) << spec->name;
    EXPECT_EQ(family, &r.AddCounter(std::string(spec->name), std::string(spec->help),
                                    std::string(spec->labelName)))
        << spec->name;
  }
}

TEST(RegisterWeatherMetricsTest, ANameTakenOtherwiseFails) {
  metrics::Registry r;
  // The counter has to be added first, so that the clash happens inside RegisterWeatherMetrics and
  // comes back as its error.
  r.AddCounter("thermals_outdoor_pressure", "h", "station");
  auto got = RegisterWeatherMetrics(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "metric \"thermals_outdoor_pressure\" registered again with a different type or "
            "label name");
}

}  // namespace
}  // namespace skyvane::weather
