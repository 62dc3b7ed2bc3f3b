/*
 * Turns the kernel's accounting of the calling process into metric families appended to the
 * caller's vector. Each collection first reads the stat file, if the constructor was asked to open
 * one, and hands the parsed result on for the thread count. A single getrusage call then supplies
 * peak memory, page faults and context switches, so those figures come from one moment.
 */
#include "metrics/runtime_collector.h"

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/process_collector.h"

namespace skyvane::metrics {
namespace {

// The returned reference points into out and dies when the vector next grows, so callers fill the
// samples in the same statement.
FamilySnapshot& addFamily(std::vector<FamilySnapshot>& out, const char* name, const char* help,
                          MetricType type, const char* labelName) {
  FamilySnapshot& f = out.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  f.labelName = labelName;
  return f;
}

class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector(const std::string& procDir, bool withThreads) {
    if (withThreads) stat_.emplace(procDir + "/stat");
  }

  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    if (stat_) {
      std::optional<ProcStat> st;
      // One buffer per thread keeps its capacity between scrapes without concurrent collections
      // sharing it.
      thread_local std::string buffer;
      if (auto text = stat_->Read(buffer)) st = ParseProcStat(*text);
      AddThreadsFamily(out, st);
    }
    rusage ru{};
    // A failure here still reports success, so the threads family already added is kept.
    if (getrusage(RUSAGE_SELF, &ru) != 0) return {};
    addFamily(out, "skyvane_resident_memory_peak_bytes", "Peak resident memory size in bytes.",
              MetricType::Gauge, "")
        .samples.push_back({"", static_cast<double>(ru.ru_maxrss) * 1024});  // given in kB
    addFamily(out, "skyvane_page_faults_total", "Page faults of the process by kind.",
              MetricType::Counter, "kind")
        .samples = {{"major", static_cast<double>(ru.ru_majflt)},
                    {"minor", static_cast<double>(ru.ru_minflt)}};
    addFamily(out, "skyvane_context_switches_total",
              "Context switches of the process's threads by kind.", MetricType::Counter, "kind")
        .samples = {{"involuntary", static_cast<double>(ru.ru_nivcsw)},
                    {"voluntary", static_cast<double>(ru.ru_nvcsw)}};
    return {};
  }

 private:
  std::optional<ProcFile> stat_;  // absent: the process collector yields the thread count
};

}  // namespace

std::unique_ptr<Collector> NewRuntimeCollector(const std::string& procDir, bool withThreads) {
  return std::make_unique<RuntimeCollector>(procDir, withThreads);
}

}  // namespace skyvane::metrics
