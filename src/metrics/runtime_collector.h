#pragma once
// The skyvane_* run-time statistics: threads and memory as the program itself sees them.

#include <memory>
#include <string>

#include "metrics/collector.h"

namespace skyvane::metrics {

// skyvane_threads from procDir's stat file; peak resident memory from getrusage; the heap
// figures from the C library's allocator.
std::unique_ptr<Collector> NewRuntimeCollector(std::string procDir = "/proc/self");

}  // namespace skyvane::metrics
