#include "metrics/runtime_collector.h"

#include <malloc.h>

#include <charconv>
#include <vector>

#include "metrics/process_collector.h"

namespace skyvane::metrics {
namespace {

std::optional<double> statusValue(std::string_view line, std::string_view key) {
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || ptr == line.data()) return std::nullopt;
  return static_cast<double>(v);
}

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
  explicit RuntimeCollector(std::string procDir) : procDir_(std::move(procDir)) {}

  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    ProcStatus status;
    if (auto text = ReadProcFile(procDir_ + "/status")) status = ParseProcStatus(*text);
    const struct mallinfo2 mi = mallinfo2();
    addGauge(out, "skyvane_threads", "Number of operating-system threads of the process.", status.threads);
    addGauge(out, "skyvane_resident_memory_peak_bytes", "Peak resident memory size in bytes.",
             status.peakResidentBytes);
    addGauge(out, "skyvane_heap_in_use_bytes", "Heap bytes allocated and in use, mapped blocks included.",
             static_cast<double>(mi.uordblks + mi.hblkhd));
    addGauge(out, "skyvane_heap_free_bytes", "Heap bytes held by the allocator but not in use.",
             static_cast<double>(mi.fordblks));
    addGauge(out, "skyvane_heap_system_bytes", "Heap bytes obtained from the system, mapped blocks included.",
             static_cast<double>(mi.arena + mi.hblkhd));
    return {};
  }

 private:
  const std::string procDir_;
};

}  // namespace

ProcStatus ParseProcStatus(std::string_view text) {
  ProcStatus status;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto v = statusValue(line, "Threads:")) status.threads = v;
    if (auto v = statusValue(line, "VmHWM:")) status.peakResidentBytes = *v * 1024;  // given in kB
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return status;
}

std::unique_ptr<Collector> NewRuntimeCollector(std::string procDir) {
  return std::make_unique<RuntimeCollector>(std::move(procDir));
}

}  // namespace skyvane::metrics
