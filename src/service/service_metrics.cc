#include "service/service_metrics.h"

namespace skyvane {

void RegisterBuildInfo(metrics::Registry& registry, const version::BuildInfo& info) {
  metrics::FamilySnapshot f;
  f.name = "skyvane_build_info";
  f.help =
      "A metric with a constant '1' value labeled by the version, revision and tag from which "
      "SkyVane was built.";
  f.type = metrics::MetricType::Gauge;
  // In label-name order, as the exposition writes them.
  f.constLabels = {
      {"revision", info.CommitHash}, {"tag", info.TagVersion}, {"version", info.Short()}};
  f.samples = {{"", 1}};
  registry.AddCollector(metrics::NewStaticCollector(std::move(f)));
}

ReloadMetrics::ReloadMetrics(metrics::Registry& registry)
    : successful_(registry.AddGauge("skyvane_config_last_reload_successful",
                                    "Whether the last configuration reload attempt was successful.",
                                    "")),
      successTime_(registry.AddGauge("skyvane_config_last_reload_success_timestamp_seconds",
                                     "Timestamp of the last successful configuration reload.",
                                     "")) {}

void ReloadMetrics::Record(bool ok, std::chrono::system_clock::time_point at) {
  successful_.WithLabelValue("").Set(ok ? 1 : 0);
  if (ok) {
    successTime_.WithLabelValue("").Set(
        std::chrono::duration<double>(at.time_since_epoch()).count());
  }
}

}  // namespace skyvane
