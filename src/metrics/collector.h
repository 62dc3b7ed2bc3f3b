#pragma once
// Families produced at scrape time by a collector (process statistics and the like), as
// opposed to the registry's own families whose values are set from outside.

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace skyvane::metrics {

enum class MetricType { Counter, Gauge };

struct Sample {
  std::string labelValue;  // empty for a family without label
  double value = 0;
};

struct LabelPair {
  std::string name;
  std::string value;
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::string labelName;  // empty: no variable label, at most one sample
  std::vector<Sample> samples;
  // Labels every sample carries, written before the variable label (an information series
  // such as the build's).
  std::vector<LabelPair> constLabels;
};

// Produces current families on demand. Called from concurrent scrapes: must be thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends this collector's families (any order; a family may have no samples). A failure
  // fails the whole scrape.
  virtual Result<void> Collect(std::vector<FamilySnapshot>& out) = 0;
};

// A collector that yields the same family at every scrape (an information series).
std::unique_ptr<Collector> NewStaticCollector(FamilySnapshot family);

}  // namespace skyvane::metrics
