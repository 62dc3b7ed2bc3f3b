#pragma once
// The interface other folders use to publish values: weather/ sets gauges and counters through
// these abstract families, so it needs no knowledge of how the registry renders them.

#include <string>
#include <string_view>

namespace skyvane::metrics {

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc(double delta = 1) = 0;
  virtual double Value() const = 0;
};

// A family with at most one variable label; series appear on first use and are never removed.
// With no label name, WithLabelValue("") is the family's single series. Thread-safe.
class GaugeFamily {
 public:
  virtual ~GaugeFamily() = default;
  virtual Gauge& WithLabelValue(std::string_view labelValue) = 0;
};

class CounterFamily {
 public:
  virtual ~CounterFamily() = default;
  virtual Counter& WithLabelValue(std::string_view labelValue) = 0;
};

class Registry;
// The process-wide registry served on /metrics.
Registry& DefaultRegistry();
// Registers a family; the references stay valid for the life of the registry.
GaugeFamily& AddGaugeFamily(Registry& registry, std::string name, std::string help, std::string labelName);
CounterFamily& AddCounterFamily(Registry& registry, std::string name, std::string help, std::string labelName);

}  // namespace skyvane::metrics
