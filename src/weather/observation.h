#pragma once
// The observation service's answer and its JSON and XML decoders.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace skyvane::weather {

struct UnitsDependentSchema {
  double Dewpt = 0;
  double Elev = 0;
  double HeatIndex = 0;
  double PrecipRate = 0;
  double PrecipTotal = 0;
  double Pressure = 0;
  double Temp = 0;
  double WindChill = 0;
  double WindGust = 0;
  double WindSpeed = 0;
};

struct ObservationSchema {
  std::string Country;
  std::int64_t Epoch = 0;
  double Humidity = 0;
  UnitsDependentSchema Imperial;
  double Lat = 0;
  double Lon = 0;
  UnitsDependentSchema Metric;
  std::string Neighborhood;
  std::string ObsTimeLocal;
  std::string ObsTimeUtc;
  double RealtimeFrequency = 0;
  std::string SoftwareType;
  double SolarRadiation = 0;
  std::string StationID;
  UnitsDependentSchema UkHybrid;
  double Uv = 0;
  std::int64_t Winddir = 0;
};

struct CurrentObservation {
  std::vector<ObservationSchema> Observations;
};

// Decodes every JSON value of `body` in turn into `target`. Keys match exactly, else without
// regard to ASCII letter case; unknown members are skipped; null changes nothing (a null list
// empties it). A wrong type, an integer field given a fraction or exponent or a value outside
// the signed 64-bit range, a number too large for a double, nesting deeper than 512 levels,
// malformed JSON or trailing non-space bytes fail the whole body.
Result<void> DecodeObservationJson(std::string_view body, CurrentObservation& target);

// Decodes the first XML element of `body` into `target`, matching child elements by the fields'
// own names (Observations, Metric, Temp, ...); numbers are read from element text.
Result<void> DecodeObservationXml(std::string_view body, CurrentObservation& target);

}  // namespace skyvane::weather
