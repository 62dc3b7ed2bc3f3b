#include "metrics/runtime_collector.h"

#include <malloc.h>
#include <sys/resource.h>

#include <optional>
#include <vector>

#include "metrics/process_collector.h"

namespace skyvane::metrics {
namespace {

void addGauge(std::vector<FamilySnapshot>& out, const char* name, const char* help, std::optional<double> value) {
  FamilySnapshot f;
  f.name = name;
  f.help = help;
  f.type = MetricType::kGauge;
  if (value) f.samples.push_back(Sample{{}, *value});
  out.push_back(std::move(f));
}

class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::string procDir) : stat_(procDir + "/stat") {}

  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    std::optional<double> threads;
    if (auto text = stat_.Read()) {
      if (auto st = ParseProcStat(*text)) threads = static_cast<double>(st->threads);
    }
    std::optional<double> peak;
    if (rusage ru{}; getrusage(RUSAGE_SELF, &ru) == 0) peak = static_cast<double>(ru.ru_maxrss) * 1024;  // kB
    const struct mallinfo2 mi = mallinfo2();
    addGauge(out, "skyvane_threads", "Number of operating-system threads of the process.", threads);
    addGauge(out, "skyvane_resident_memory_peak_bytes", "Peak resident memory size in bytes.", peak);
    addGauge(out, "skyvane_heap_in_use_bytes", "Heap bytes allocated and in use, mapped blocks included.",
             static_cast<double>(mi.uordblks + mi.hblkhd));
    addGauge(out, "skyvane_heap_free_bytes", "Heap bytes held by the allocator but not in use.",
             static_cast<double>(mi.fordblks));
    addGauge(out, "skyvane_heap_system_bytes", "Heap bytes obtained from the system, mapped blocks included.",
             static_cast<double>(mi.arena + mi.hblkhd));
    return {};
  }

 private:
  ProcFile stat_;
};

}  // namespace

std::unique_ptr<Collector> NewRuntimeCollector(std::string procDir) {
  return std::make_unique<RuntimeCollector>(std::move(procDir));
}

}  // namespace skyvane::metrics
