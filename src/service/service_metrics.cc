/*
 * Publishes two kinds of gauges in a metrics registry: a constant sample describing the build, and
 * a pair describing the last configuration load. The build family is a fixed snapshot handed over
 * in one call. The reload pair is registered first; the resulting object then keeps references to
 * both families, and Record sets them through these.
 */
#include "service/service_metrics.h"

#include <string>
#include <string_view>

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

namespace {
constexpr std::string_view kSuccessfulName = "skyvane_config_last_reload_successful";
constexpr std::string_view kSuccessfulHelp =
    "Whether the last configuration reload attempt was successful.";
constexpr std::string_view kSuccessTimeName =
    "skyvane_config_last_reload_success_timestamp_seconds";
constexpr std::string_view kSuccessTimeHelp =
    "Timestamp of the last successful configuration reload.";
}  // namespace

Result<ReloadMetrics> ReloadMetrics::Register(metrics::Registry& registry) {
  auto successful = registry.Register<metrics::Gauge>(std::string(kSuccessfulName),
                                                      std::string(kSuccessfulHelp), "");
  if (!successful) return successful.error();
  auto successTime = registry.Register<metrics::Gauge>(std::string(kSuccessTimeName),
                                                       std::string(kSuccessTimeHelp), "");
  if (!successTime) return successTime.error();
  // The object holds plain references, so both families must outlive it.
  return ReloadMetrics(**successful, **successTime);
}

ReloadMetrics::ReloadMetrics(metrics::Registry& registry)
    : ReloadMetrics(
          registry.AddGauge(std::string(kSuccessfulName), std::string(kSuccessfulHelp), ""),
          registry.AddGauge(std::string(kSuccessTimeName), std::string(kSuccessTimeHelp), "")) {}

void ReloadMetrics::Record(bool ok, std::chrono::system_clock::time_point at) {
  successful_.WithLabelValue("").Set(ok ? 1 : 0);
  // A failed load leaves the time of the last good one: a success at 1000 and a failure at 2000
  // give 0 and 1000.
  if (ok) {
    // A double keeps fractions of a second, so 1500 ms after the epoch is written as 1.5.
    successTime_.WithLabelValue("").Set(
        std::chrono::duration<double>(at.time_since_epoch()).count());
  }
}

}  // namespace skyvane
