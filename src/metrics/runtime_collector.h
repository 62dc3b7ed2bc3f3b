#pragma once
// The skyvane_* run-time statistics: threads and memory as the program itself sees them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/collector.h"

namespace skyvane::metrics {

// The fields used from /proc/<pid>/status.
struct ProcStatus {
  std::optional<double> threads;
  std::optional<double> peakResidentBytes;  // VmHWM
};
ProcStatus ParseProcStatus(std::string_view text);

std::unique_ptr<Collector> NewRuntimeCollector(std::string procDir = "/proc/self");

}  // namespace skyvane::metrics
