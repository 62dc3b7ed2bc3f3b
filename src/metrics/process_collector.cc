/*
 * Turns procfs text and a few system calls into metric families, one set for each Collect. The
 * constructor opens the stat, netstat and fd entries and keeps them open; Collect reads text
 * through ProcFile into a per-thread buffer, and the Parse functions turn it into plain structs.
 * Values travel as optionals, and an empty one becomes a family without a sample. Concurrent
 * Collect calls share the descriptors: files are read at explicit offsets, and the mutex covers
 * just the directory listing and the cached start time.
 */
#include "metrics/process_collector.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/magic.h>

namespace skyvane::metrics {
namespace {

constexpr double kUnlimited = static_cast<double>(std::numeric_limits<std::uint64_t>::max());

// Takes the next field off the front of s. A line feed is never consumed, so at the end of a line
// this call and later ones return an empty field, which callers take as the end.
std::string_view nextField(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
  const std::string_view field = s.substr(i, j - i);
  s.remove_prefix(j);
  return field;
}

template <typename T>
bool parseInt(std::string_view s, T& out) {
  // The whole field must be a number that fits T: "12kB", an overflow, or "-1" for an unsigned T
  // fail. Use out only after true, as a partial match has already changed it.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// Calls fn(line) for each line of text.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::optional<double> limitAfter(std::string_view line, std::string_view name) {
  // The first field after the name is the soft limit; the hard limit behind it is not read. "Max
  // open files 1024 4096 files" gives 1024.
  if (line.substr(0, name.size()) != name) return std::nullopt;
  line.remove_prefix(name.size());
  const std::string_view soft = nextField(line);
  if (soft == "unlimited") return kUnlimited;
  std::uint64_t v = 0;
  if (!parseInt(soft, v)) return std::nullopt;
  return static_cast<double>(v);
}

void addFamily(std::vector<FamilySnapshot>& out, const char* name, const char* help,
               MetricType type, std::optional<double> value) {
  FamilySnapshot f;
  f.name = name;
  f.help = help;
  f.type = type;
  // Without a value the family still goes out, just with no sample, and the registry's writer
  // writes nothing for it.
  if (value) f.samples.push_back(Sample{{}, *value});
  out.push_back(std::move(f));
}

class ProcessCollector final : public Collector {
 public:
  ProcessCollector(std::string procDir, std::string statPath, bool withThreads)
      : procDir_(std::move(procDir)),
        statPath_(std::move(statPath)),
        withThreads_(withThreads),
        self_(procDir_ == "/proc/self"),
        stat_(procDir_ + "/stat"),
        netstat_(procDir_ + "/net/netstat") {
    const long ticks = sysconf(_SC_CLK_TCK);
    ticksPerSecond_ = ticks > 0 ? static_cast<double>(ticks) : 100.0;
    const long page = sysconf(_SC_PAGESIZE);
    pageSize_ = page > 0 ? static_cast<double>(page) : 4096.0;
    fdDir_ = open((procDir_ + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Checked once: the size counts only on procfs and when it is above 0. countFds then skips the
    // file system check at each scrape.
    sizeCounts_ = fdDir_ >= 0 && CountFdsBySize(fdDir_).has_value();
  }

  ~ProcessCollector() override {
    if (fdDir_ >= 0) close(fdDir_);
  }
  ProcessCollector(const ProcessCollector&) = delete;
  ProcessCollector& operator=(const ProcessCollector&) = delete;

  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    // One buffer per thread: scrapes run concurrently, and each reuses its thread's.
    thread_local std::string buffer;
    std::optional<ProcStat> stat;
    // Both reads share one buffer and return views into it, so this text must be parsed into
    // numbers before netstat_ overwrites it.
    if (auto text = stat_.Read(buffer)) stat = ParseProcStat(*text);
    const ProcLimits limits = readLimits();
    std::optional<NetOctets> net;
    if (auto text = netstat_.Read(buffer)) net = ParseNetstat(*text);

    std::optional<double> cpu, virtualBytes, resident;
    if (stat) {
      cpu = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticksPerSecond_;
      virtualBytes = static_cast<double>(stat->virtualBytes);
      resident = static_cast<double>(stat->residentPages) * pageSize_;
    }
    addFamily(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              MetricType::Counter, cpu);
    addFamily(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
              countFds());
    addFamily(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
              limits.openFiles);
    addFamily(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
              MetricType::Gauge, virtualBytes);
    addFamily(out, "process_virtual_memory_max_bytes",
              "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
              limits.addressSpace);
    addFamily(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              MetricType::Gauge, resident);
    addFamily(out, "process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
              startTime(stat));
    addFamily(out, "process_network_receive_bytes_total",
              "Number of bytes received by the process over the network.", MetricType::Counter,
              net ? std::optional<double>(net->received) : std::nullopt);
    addFamily(out, "process_network_transmit_bytes_total",
              "Number of bytes sent by the process over the network.", MetricType::Counter,
              net ? std::optional<double>(net->transmitted) : std::nullopt);
    if (withThreads_) AddThreadsFamily(out, stat);
    // Unreadable files cost only their own samples. An error here would make the registry's gather
    // fail, and with it the whole exposition.
    return {};
  }

 private:
  // Our own soft limits come from getrlimit, the same figures as the limits file without the
  // kernel formatting a table; another process directory (tests) is read from its file.
  ProcLimits readLimits() const {
    if (!self_) {
      ProcLimits limits;
      if (auto text = ReadProcFile(procDir_ + "/limits")) limits = ParseProcLimits(*text);
      return limits;
    }
    const auto soft = [](int resource) -> std::optional<double> {
      rlimit rl{};
      if (getrlimit(resource, &rl) != 0) return std::nullopt;
      return rl.rlim_cur == RLIM_INFINITY ? kUnlimited : static_cast<double>(rl.rlim_cur);
    };
    // The order must follow the members of ProcLimits, openFiles then addressSpace: both have the
    // same type, so a swap would compile.
    return ProcLimits{soft(RLIMIT_NOFILE), soft(RLIMIT_AS)};
  }

  std::optional<double> countFds() {
    // The size costs the same at 10 descriptors as at 10,000, while a listing costs the kernel
    // work per entry: with thousands of connections open, listing made every scrape slow.
    if (sizeCounts_) {
      struct stat st {};
      if (fstat(fdDir_, &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
    }
    int dir = fdDir_;
    // The held descriptor is used when there is one; otherwise one is opened for this call and
    // closed below, which the comparison with fdDir_ decides.
    if (dir < 0) dir = open((procDir_ + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    std::optional<std::size_t> n;
    {
      std::lock_guard lock(mu_);  // a listing moves the directory's offset
      n = CountFdsByListing(dir);
    }
    if (dir != fdDir_) close(dir);
    if (!n) return std::nullopt;
    return static_cast<double>(*n);
  }

  // Boot time plus the process's start: fixed for the life of the process, so computed once.
  std::optional<double> startTime(const std::optional<ProcStat>& stat) {
    std::lock_guard lock(mu_);
    // A failure is not remembered: the next scrape tries again. Once set, the value is returned
    // even when this scrape's stat could not be read.
    if (!startTime_ && stat) {
      if (auto text = ReadProcFile(statPath_)) {
        if (auto boot = ParseBootTime(*text)) {
          // Boot at 1,700,000,000 and a start 12,345 ticks later at 100 per second give
          // 1,700,000,123.45.
          startTime_ = *boot + static_cast<double>(stat->startTimeTicks) / ticksPerSecond_;
        }
      }
    }
    return startTime_;
  }

  // Must stay declared before self_, stat_ and netstat_: members are initialized in declaration
  // order, and theirs use procDir_, the parameter being moved from by then.
  const std::string procDir_;
  const std::string statPath_;
  const bool withThreads_;
  const bool self_;
  ProcFile stat_;
  ProcFile netstat_;
  double ticksPerSecond_ = 100;
  double pageSize_ = 4096;
  // Guards startTime_ and the offset of fdDir_.
  std::mutex mu_;
  int fdDir_ = -1;
  bool sizeCounts_ = false;  // the fd directory's size is the count (procfs, Linux 6.2+)
  std::optional<double> startTime_;
};

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name is in parentheses and may itself hold blanks and parentheses.
  const std::size_t close = text.rfind(')');
  // For "7 (a) b) S 1" the cut falls behind the last parenthesis, so field 3 is "S".
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields after the name, numbered from 3 (state) as in proc(5).
  ProcStat st;
  // The fields have no names, so each is walked over to keep the count. The unused ones need only
  // be present; a text that ends early or a bad number in a used field gives nullopt, not a
  // half-filled result.
  for (int field = 3; field <= 24; ++field) {
    const std::string_view f = nextField(rest);
    if (f.empty()) return std::nullopt;
    bool ok = true;
    switch (field) {
      case 14:
        ok = parseInt(f, st.utimeTicks);
        break;
      case 15:
        ok = parseInt(f, st.stimeTicks);
        break;
      case 20:
        ok = parseInt(f, st.threads);
        break;
      case 22:
        ok = parseInt(f, st.startTimeTicks);
        break;
      case 23:
        ok = parseInt(f, st.virtualBytes);
        break;
      case 24:
        ok = parseInt(f, st.residentPages);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return st;
}

ProcLimits ParseProcLimits(std::string_view text) {
  ProcLimits limits;
  forEachLine(text, [&](std::string_view line) {
    if (auto v = limitAfter(line, "Max open files")) limits.openFiles = v;
    if (auto v = limitAfter(line, "Max address space")) limits.addressSpace = v;
  });
  return limits;
}

NetOctets ParseNetstat(std::string_view text) {
  NetOctets octets;
  std::string_view header;
  forEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 6) != "IpExt:") return;
    // An empty header means that the next IpExt line is one of names. Given "IpExt: InNoRoutes
    // InOctets" and then "IpExt: 0 500", received becomes 500.
    if (header.empty()) {
      header = line;
      return;
    }
    // The second IpExt line holds the values, in the order of the names in the first.
    std::string_view names = header.substr(6);
    std::string_view values = line.substr(6);
    while (true) {
      const std::string_view name = nextField(names);
      const std::string_view value = nextField(values);
      if (name.empty() || value.empty()) break;
      std::uint64_t v = 0;
      // Both fields are already taken, so skipping a bad value keeps names and values in step.
      if (!parseInt(value, v)) continue;
      if (name == "InOctets") octets.received = static_cast<double>(v);
      if (name == "OutOctets") octets.transmitted = static_cast<double>(v);
    }
    header = {};
  });
  return octets;
}

std::optional<double> ParseBootTime(std::string_view text) {
  std::optional<double> boot;
  forEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 6) != "btime ") return;
    line.remove_prefix(6);
    std::uint64_t v = 0;
    if (parseInt(nextField(line), v)) boot = static_cast<double>(v);
  });
  return boot;
}

std::optional<std::size_t> CountFdsBySize(int dirFd) {
  // Only procfs gives the count as a directory's size; other file systems give bytes.
  struct statfs fs {};
  if (fstatfs(dirFd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return std::nullopt;
  struct stat st {};
  if (fstat(dirFd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

std::optional<std::size_t> CountFdsByListing(int dirFd) {
  // 64 KiB holds about 2,700 entries: one call for most processes, a few for huge ones.
  constexpr std::size_t kBuffer = 64 * 1024;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kBuffer);
  // Rewinds, because an earlier listing left the offset at the end and a second one would count
  // nothing. Callers that share dirFd between threads must hold a lock over the whole call.
  if (lseek(dirFd, 0, SEEK_SET) != 0) return std::nullopt;
  std::size_t n = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, dirFd, buf.get(), kBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf.get() + at + 16, sizeof reclen);
      const char* name = buf.get() + at + 19;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) ++n;
      // A record length of 0 would leave the position unchanged and loop forever.
      if (reclen == 0) return std::nullopt;
      at += reclen;
    }
  }
  return n;
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What was read so far is dropped: callers get the whole file or nothing.
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {
  // A failed open is no error here: fd_ stays negative and Read opens the path at each call.
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

ProcFile::~ProcFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string_view> ProcFile::Read(std::string& buffer) const {
  if (fd_ < 0) {
    auto text = ReadProcFile(path_);
    if (!text) return std::nullopt;
    buffer = std::move(*text);
    return std::string_view(buffer);
  }
  if (buffer.size() < 16384) buffer.resize(16384);
  std::size_t used = 0;
  while (true) {
    const std::size_t room = buffer.size() - used;
    // pread takes its offset as an argument and leaves the descriptor's own alone, so threads can
    // share fd_ as long as each brings its own buffer.
    const ssize_t n = pread(fd_, buffer.data() + used, room, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    // These files are produced whole at each read from offset 0 and copied out as far as they
    // fit: a short read is the end, which saves a second read that would produce them again.
    if (static_cast<std::size_t>(n) < room) break;
    // A full buffer may mean more text. For 20,000 bytes the first read fills 16,384, the buffer
    // doubles to 32,768, and the second read returns 3,616, less than its room, and ends the loop.
    buffer.resize(buffer.size() * 2);
  }
  // Only the first used bytes belong to this read; the buffer may hold older text behind them.
  return std::string_view(buffer.data(), used);
}

std::unique_ptr<Collector> NewProcessCollector(std::string procDir, std::string statPath,
                                               bool withThreads) {
  return std::make_unique<ProcessCollector>(std::move(procDir), std::move(statPath), withThreads);
}

void AddThreadsFamily(std::vector<FamilySnapshot>& out, const std::optional<ProcStat>& stat) {
  FamilySnapshot& f = out.emplace_back();
  f.name = "skyvane_threads";
  f.help = "Number of operating-system threads of the process.";
  f.type = MetricType::Gauge;
  if (stat) f.samples.push_back({"", static_cast<double>(stat->threads)});
}

}  // namespace skyvane::metrics
