#pragma once
// Names and help texts of the families a fetch publishes, in registration order.

#include <string_view>

namespace skyvane::weather {

struct FamilySpec {
  std::string_view name;
  std::string_view help;
  std::string_view labelName;  // empty: a family with a single series
  bool counter = false;
};

inline constexpr FamilySpec kFamilySpecs[] = {
    {"thermals_outdoor_temp", "Outdoor temperature in degrees celcius", "station"},
    {"thermals_outdoor_humidity", "Outdoor relative humidity", "station"},
    {"thermals_outdoor_wind_speed", "Outdoor wind speed in km/h", "station"},
    {"thermals_outdoor_wind_gust", "Outdoor wind gust speed in km/h", "station"},
    {"thermals_outdoor_pressure", "Outdoor barometric pressure in hPa", "station"},
    {"thermals_outdoor_precip_rate", "Outdoor precipitation rate of accumulation in mm/hr",
     "station"},
    {"thermals_outdoor_precip_accum", "Outdoor precipitation total accumulation in mm", "station"},
    {"thermals_outdoor_solar_radiation", "Outdoor solar radiation in watts/m2", "station"},
    {"skyvane_station_last_success_timestamp_seconds",
     "Unix time of the station's last successful observation request", "station"},
    {"skyvane_station_request_failures_total", "Failed observation requests of the station",
     "station", true},
    {"skyvane_fetch_duration_seconds", "Wall time of the last fetch of all stations in seconds",
     ""},
    {"skyvane_station_requests_total",
     "Completed observation requests of the station, failed ones included", "station", true},
};

}  // namespace skyvane::weather
