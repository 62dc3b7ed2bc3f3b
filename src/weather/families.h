/*
 * Fixes the published identity of each metric family at compile time: its name, help text and
 * label. Readings of the weather itself are named thermals_outdoor_..., while figures about the
 * fetching and its requests are named skyvane_.... The constants are gathered again, as cheap
 * copies of views into string literals, in an array that follows the field order of
 * WeatherMetrics, so a new family needs both its constant and an entry at the matching place.
 */
#pragma once
// Names and help texts of the families a fetch publishes, one constant per WeatherMetrics field
// of the same name; whether a family is a gauge or a counter is that field's type.

#include <string_view>

namespace skyvane::weather {

// Filled by position below. All three members have the same type, so the compiler does not notice
// two texts that have changed places.
struct FamilySpec {
  std::string_view name;
  std::string_view help;
  std::string_view labelName;  // empty: a family with a single series
};

inline constexpr FamilySpec kTemp{"thermals_outdoor_temp", "Outdoor temperature in degrees celcius",
                                  "station"};
inline constexpr FamilySpec kHumidity{"thermals_outdoor_humidity", "Outdoor relative humidity",
                                      "station"};
inline constexpr FamilySpec kWindSpeed{"thermals_outdoor_wind_speed", "Outdoor wind speed in km/h",
                                       "station"};
inline constexpr FamilySpec kWindGust{"thermals_outdoor_wind_gust",
                                      "Outdoor wind gust speed in km/h", "station"};
inline constexpr FamilySpec kPressure{"thermals_outdoor_pressure",
                                      "Outdoor barometric pressure in hPa", "station"};
inline constexpr FamilySpec kPrecipRate{"thermals_outdoor_precip_rate",
                                        "Outdoor precipitation rate of accumulation in mm/hr",
                                        "station"};
inline constexpr FamilySpec kPrecipAccum{
    "thermals_outdoor_precip_accum", "Outdoor precipitation total accumulation in mm", "station"};
inline constexpr FamilySpec kSolarRadiation{"thermals_outdoor_solar_radiation",
                                            "Outdoor solar radiation in watts/m2", "station"};
// A point in time, not an age: a reader subtracts it from the current time to learn how stale the
// station is.
inline constexpr FamilySpec kLastSuccess{
    "skyvane_station_last_success_timestamp_seconds",
    "Unix time of the station's last successful observation request", "station"};
inline constexpr FamilySpec kFailures{"skyvane_station_request_failures_total",
                                      "Failed observation requests of the station", "station"};
// The one family with an empty label name, as it measures a whole fetch and not a station.
inline constexpr FamilySpec kFetchDuration{
    "skyvane_fetch_duration_seconds", "Wall time of the last fetch of all stations in seconds", ""};
// Includes the failures, so successes are the difference: 10 requests with 2 failures mean 8
// successes.
inline constexpr FamilySpec kRequests{
    "skyvane_station_requests_total",
    "Completed observation requests of the station, failed ones included", "station"};
inline constexpr FamilySpec kObservationTime{
    "skyvane_station_observation_timestamp_seconds",
    "Unix time of the station's last observation, as the service dates it", "station"};
inline constexpr FamilySpec kRateLimitedUntil{
    "skyvane_station_rate_limited_until_timestamp_seconds",
    "Unix time until which the station is not asked, as the service's rate limit asked", "station"};

// All of them in the order of WeatherMetrics' fields, the eight weather families first.
inline constexpr FamilySpec kFamilySpecs[] = {
    kTemp,          kHumidity,    kWindSpeed,       kWindGust,         kPressure,
    kPrecipRate,    kPrecipAccum, kSolarRadiation,  kLastSuccess,      kFailures,
    kFetchDuration, kRequests,    kObservationTime, kRateLimitedUntil,
};

}  // namespace skyvane::weather
