#pragma once
// Interface sketch used by weather/ and service/; the metrics work owns and may extend it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane::metrics {

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// A gauge family with one variable label; series appear on first use and are never removed.
class GaugeFamily {
 public:
  virtual ~GaugeFamily() = default;
  virtual Gauge& WithLabelValue(std::string_view labelValue) = 0;
};

class Registry;
// The process-wide registry served on /metrics.
Registry& DefaultRegistry();
GaugeFamily& AddGaugeFamily(Registry& registry, std::string name, std::string help, std::string labelName);

}  // namespace skyvane::metrics
