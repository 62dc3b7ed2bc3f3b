#pragma once
// Statistics of the process itself, read from /proc at every scrape. The parsers take the
// files' text so they can be checked against fixtures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"

namespace skyvane::metrics {

// The fields used from /proc/<pid>/stat.
struct ProcStat {
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::uint64_t startTimeTicks = 0;  // since boot
  std::uint64_t virtualBytes = 0;
  std::int64_t residentPages = 0;
  std::int64_t threads = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Soft limits from /proc/<pid>/limits; "unlimited" is the largest unsigned 64-bit value.
struct ProcLimits {
  std::optional<double> openFiles;
  std::optional<double> addressSpace;
};
ProcLimits ParseProcLimits(std::string_view text);

// InOctets and OutOctets of the IpExt section of /proc/<pid>/net/netstat; 0 when missing.
struct NetOctets {
  double received = 0;
  double transmitted = 0;
};
NetOctets ParseNetstat(std::string_view text);

// "btime" of /proc/stat: boot time in Unix seconds.
std::optional<double> ParseBootTime(std::string_view text);

// Open descriptors, counted in an fd directory opened by the caller (an O_DIRECTORY descriptor
// of /proc/<pid>/fd). By its size: since Linux 6.2 the kernel reports the number of open
// descriptors there, one call whatever their number; 0 (older kernels) gives nullopt. By
// listing: one getdents64 pass into a large buffer, without a call per entry.
std::optional<std::size_t> CountFdsBySize(int dirFd);
std::optional<std::size_t> CountFdsByListing(int dirFd);

// Reads a whole file (procfs files have no size); nullopt when it cannot be read.
std::optional<std::string> ReadProcFile(const std::string& path);

// A /proc file kept open and read again from its start at each call: about half the cost of
// opening it anew, which matters at every scrape. Falls back to opening the path when it could
// not be opened at first. Thread-safe.
class ProcFile {
 public:
  explicit ProcFile(std::string path);
  ~ProcFile();
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  // The file's text, read into `buffer`, which keeps its size between calls so that a reused
  // buffer is neither allocated nor cleared again; the text is valid until the buffer changes.
  std::optional<std::string_view> Read(std::string& buffer) const;

 private:
  const std::string path_;
  int fd_ = -1;
};

// The process_* families. procDir is the process's /proc entry, statPath the system's stat
// file (overridable for tests). A value that cannot be read is left out of that scrape. With
// withThreads it also yields skyvane_threads from the same stat read, for a registry whose
// run-time collector leaves that family out: one read of the stat entry per scrape, not two.
std::unique_ptr<Collector> NewProcessCollector(std::string procDir = "/proc/self",
                                               std::string statPath = "/proc/stat",
                                               bool withThreads = false);

// skyvane_threads as the process collector and the run-time collector both write it.
void AddThreadsFamily(std::vector<FamilySnapshot>& out, const std::optional<ProcStat>& stat);

}  // namespace skyvane::metrics
