#pragma once
// The skyvane_* run-time statistics: threads, memory, page faults and scheduling as the
// program itself sees them. Each scrape costs one getrusage call, and one stat read for the
// thread count unless withThreads is false (the process collector then yields it); the
// allocator's own statistics (mallinfo2) are left out on purpose, as they walk every free
// chunk of every arena and cost more than the rest of a scrape on a fragmented heap.

#include <memory>
#include <string>

#include "metrics/collector.h"

namespace skyvane::metrics {

std::unique_ptr<Collector> NewRuntimeCollector(const std::string& procDir = "/proc/self",
                                               bool withThreads = true);

}  // namespace skyvane::metrics
