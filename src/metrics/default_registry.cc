#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"

namespace skyvane::metrics {

Registry& DefaultRegistry() {
  // Built on first use (process start, before any thread) and never destroyed, so scrapes
  // and gauge sets on other threads can never meet a destroyed registry at exit.
  static Registry* const registry = [] {
    auto* r = new Registry();
    // The thread count comes with the process statistics' stat read.
    r->AddCollector(NewProcessCollector("/proc/self", "/proc/stat", true));
    r->AddCollector(NewRuntimeCollector("/proc/self", false));
    return r;
  }();
  return *registry;
}

}  // namespace skyvane::metrics
