#pragma once
// The service's own series about itself: what was built, and how the last reload went.

#include <chrono>

#include "common/result.h"
#include "metrics/registry.h"
#include "version/build_info.h"

namespace skyvane {

// skyvane_build_info{revision,tag,version} 1, from the build information. Registered once.
void RegisterBuildInfo(metrics::Registry& registry, const version::BuildInfo& info);

// skyvane_config_last_reload_successful and skyvane_config_last_reload_success_timestamp_seconds.
// Created before the service's threads start; Record may run from any thread.
class ReloadMetrics {
 public:
  // Registers the two families; fails with the registry's text when they cannot be registered.
  static Result<ReloadMetrics> Register(metrics::Registry& registry);
  // The same where a failure is a programming error (tests): it aborts the process.
  explicit ReloadMetrics(metrics::Registry& registry);
  // A configuration load: the one at start or a reload's, whether or not it changed anything.
  void Record(bool ok, std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

 private:
  ReloadMetrics(metrics::GaugeFamily& successful, metrics::GaugeFamily& successTime)
      : successful_(successful), successTime_(successTime) {}

  metrics::GaugeFamily& successful_;
  metrics::GaugeFamily& successTime_;
};

}  // namespace skyvane
