#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace skyvane::metrics {
class Registry;
}

namespace skyvane::weather {

inline const Error ErrNoObservation{"no observations were received"};

// The observation client and the eight weather gauge families. Created once at process start;
// Fetch may run from several threads at once.
class Weather {
 public:
  // baseUrl: "https://<host>/v2/pws/observations/current".
  Weather(metrics::Registry& registry, std::string baseUrl);
  ~Weather();
  Weather(const Weather&) = delete;
  Weather& operator=(const Weather&) = delete;

  // Switches the client's plain-text exchange log on (never off again).
  void EnableDebugLog();
  // Fetches every station at once and sets its gauges; the failure recorded last, if any.
  Result<void> Fetch(const std::vector<Station>& stations, const std::string& apiKey);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The base resource built from the SKYVANE_OBSERVATION_HOST build setting.
std::string DefaultBaseUrl();

}  // namespace skyvane::weather
