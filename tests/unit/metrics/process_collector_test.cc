/*
 * Checks the readers of Linux process data in three stages: the parsers on fixed text, the
 * collectors on a fake directory tree, and both collectors together on the real /proc. The same
 * sample texts feed the first two stages, so a figure can be followed from its raw field to the
 * exported series. Parsers keep raw units such as ticks and pages, and the collector converts
 * them. A value that cannot be read leaves its series out and does not fail the collection.
 */
#include "metrics/process_collector.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "metrics/runtime_collector.h"

namespace skyvane::metrics {
namespace {

// The command name holds blanks and a parenthesis, as a process may name itself.
constexpr const char* kStat =
    "4242 (sky vane) x) S 1 4242 4242 0 -1 4194560 1234 0 5 0 250 75 0 0 20 0 7 0 "
    "123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

// The soft and hard limits for open files differ on purpose, so that taking the wrong column
// shows.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max file size             unlimited            unlimited            bytes     \n"
    "Max open files            1024                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";

// Names and values sit on paired lines with the same prefix and are matched by position: InOctets
// is the seventh name, so its value is the seventh number, 987654.
constexpr const char* kNetstat =
    "TcpExt: SyncookiesSent SyncookiesRecv\n"
    "TcpExt: 0 0\n"
    "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts InOctets "
    "OutOctets\n"
    "IpExt: 0 0 0 0 0 0 987654 123456\n"
    "MPTcpExt: MPCapableSYNRX\n"
    "MPTcpExt: 0\n";

constexpr const char* kSystemStat =
    "cpu  1 2 3 4 5 6 7 0 0 0\n"
    "intr 12345 0 0\n"
    "btime 1734300000\n"
    "processes 999\n";

// The command name contains a closing parenthesis of its own, so the fields must be counted from
// the last one. Starting at the first would shift each field by one place.
TEST(ProcParseTest, Stat) {
  const auto st = ParseProcStat(kStat);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->utimeTicks, 250u);
  EXPECT_EQ(st->stimeTicks, 75u);
  EXPECT_EQ(st->startTimeTicks, 123456u);
  EXPECT_EQ(st->virtualBytes, 104857600u);
  EXPECT_EQ(st->residentPages, 2560);
  EXPECT_EQ(st->threads, 7);
}

TEST(ProcParseTest, StatMalformed) {
  EXPECT_FALSE(ParseProcStat("").has_value());
  EXPECT_FALSE(ParseProcStat("1 (x) S 1 2").has_value());
  // Enough numbers follow the state letter to reach the resident pages, so the missing parentheses
  // are the reason for the refusal.
  EXPECT_FALSE(
      ParseProcStat("1 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22").has_value());
}

TEST(ProcParseTest, Limits) {
  const ProcLimits limits = ParseProcLimits(kLimits);
  EXPECT_EQ(limits.openFiles, 1024.0);
  // Unlimited is reported as the largest unsigned 64-bit number. As a double it rounds to 2 to the
  // power 64, on both sides of the comparison.
  EXPECT_EQ(limits.addressSpace, 18446744073709551615.0);
  EXPECT_FALSE(ParseProcLimits("garbage\n").openFiles.has_value());
}

TEST(ProcParseTest, Netstat) {
  const NetOctets net = ParseNetstat(kNetstat);
  EXPECT_EQ(net.received, 987654.0);
  EXPECT_EQ(net.transmitted, 123456.0);
  // Text without an IpExt pair gives zeros, unlike the limits and the boot time, which come back
  // without a value.
  const NetOctets missing = ParseNetstat("TcpExt: A\nTcpExt: 1\n");
  EXPECT_EQ(missing.received, 0.0);
  EXPECT_EQ(missing.transmitted, 0.0);
}

TEST(ProcParseTest, BootTime) {
  EXPECT_EQ(ParseBootTime(kSystemStat), 1734300000.0);
  EXPECT_FALSE(ParseBootTime("cpu 1 2\n").has_value());
}

class FakeProcDir : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("fakeproc-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "self" / "fd");
    std::filesystem::create_directories(dir_ / "self" / "net");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read at once. Existing content is replaced; the parent directory must already exist.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }

  // Keeps the first sample of each family and skips families without samples, so comparing the
  // whole map also proves that no unexpected series has a value.
  std::map<std::string, double> collect(Collector& c) {
    std::vector<FamilySnapshot> families;
    EXPECT_TRUE(c.Collect(families).has_value());
    std::map<std::string, double> values;
    for (const auto& f : families) {
      if (!f.samples.empty()) values[f.name] = f.samples[0].value;
    }
    return values;
  }

  std::filesystem::path dir_;
};

TEST_F(FakeProcDir, CollectsEveryProcessSeries) {
  write("self/stat", kStat);
  write("self/limits", kLimits);
  write("self/net/netstat", kNetstat);
  write("stat", kSystemStat);
  // Descriptor 5 leaves a gap, so the expected 4 is the number of entries and not the highest
  // descriptor.
  for (const char* fd : {"0", "1", "2", "5"}) write(std::string("self/fd/") + fd, "");
  auto c = NewProcessCollector((dir_ / "self").string(), (dir_ / "stat").string());
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Ticks and page size are asked of the system because they vary. With 100 ticks a second, 250 +
  // 75 ticks make 3.25 seconds of processor time, and the start lies 1234.56 seconds after boot.
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 325 / tick},
      {"process_open_fds", 4},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 104857600},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 2560 * page},
      {"process_start_time_seconds", 1734300000 + 123456 / tick},
      {"process_network_receive_bytes_total", 987654},
      {"process_network_transmit_bytes_total", 123456},
  };
  EXPECT_EQ(collect(*c), want);
}

TEST_F(FakeProcDir, UnreadableValuesAreLeftOut) {
  write("self/limits", "nothing useful\n");
  auto c = NewProcessCollector((dir_ / "self").string(), (dir_ / "stat").string());
  // SetUp made the fd directory, so an empty one is a true count of 0. The stat and netstat files
  // do not exist, and the limits text has no known row, so nothing else may appear.
  const std::map<std::string, double> want = {{"process_open_fds", 0}};
  EXPECT_EQ(collect(*c), want);
}

TEST_F(FakeProcDir, RuntimeCollectorReadsThreadsFromStat) {
  write("self/stat", kStat);
  auto c = NewRuntimeCollector((dir_ / "self").string());
  std::vector<FamilySnapshot> families;
  ASSERT_TRUE(c->Collect(families).has_value());
  std::map<std::string, std::vector<std::string>> labels;
  std::map<std::string, double> first;
  for (const auto& f : families) {
    for (const auto& s : f.samples) labels[f.name].push_back(s.labelValue);
    if (!f.samples.empty()) first[f.name] = f.samples[0].value;
  }
  EXPECT_EQ(first.at("skyvane_threads"), 7);
  // The fake tree holds no peak memory figure, so this one comes from the running test process and
  // can only be checked for being above zero.
  EXPECT_GT(first.at("skyvane_resident_memory_peak_bytes"), 0);
  EXPECT_EQ(labels.at("skyvane_page_faults_total"), (std::vector<std::string>{"major", "minor"}));
  EXPECT_EQ(labels.at("skyvane_context_switches_total"),
            (std::vector<std::string>{"involuntary", "voluntary"}));
}

TEST_F(FakeProcDir, ProcFileReadsWholeLargeFileAgainEachTime) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  // The 5000 lines come to 48,890 bytes; the assertion keeps the file large if the loop is
  // changed.
  ASSERT_GT(big.size(), 40000u);
  write("big", big);
  const ProcFile file((dir_ / "big").string());
  std::string buffer;  // reused, as a scrape's thread does: grown once, never cleared
  EXPECT_EQ(file.Read(buffer), big);
  write("big", "short\n");  // rewritten in place: the kept descriptor sees the new text
  // The buffer still has the size of the first read, so the result must be cut to the bytes read
  // this time.
  EXPECT_EQ(file.Read(buffer), "short\n");
  // Constructing a ProcFile for a missing path does not fail; the error comes from Read.
  const ProcFile missing((dir_ / "missing").string());
  EXPECT_FALSE(missing.Read(buffer).has_value());
}

TEST(ProcessCollectorTest, RealProcessRendersEveryFamily) {
  // The thread count from the run-time collector's own stat read, or from the process
  // collector's: the same families either way, each once.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "threads from the process collector"
                        : "threads from the run-time collector");
    Registry r;
    // The two flags are always opposite, so exactly one collector supplies the thread count.
    r.AddCollector(NewProcessCollector("/proc/self", "/proc/stat", shared));
    r.AddCollector(NewRuntimeCollector("/proc/self", !shared));
    auto got = r.Render(RenderOptions{});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                             "process_resident_memory_bytes", "process_start_time_seconds",
                             "skyvane_threads", "skyvane_resident_memory_peak_bytes"}) {
      // The leading line break and trailing blank match only an unlabelled sample line, since in
      // HELP and TYPE lines the name follows a blank.
      EXPECT_NE(got->find(std::string("\n") + name + " "), std::string::npos) << name;
    }
    EXPECT_NE(
        got->find("# HELP skyvane_threads Number of operating-system threads of the process.\n"
                  "# TYPE skyvane_threads gauge\nskyvane_threads "),
        std::string::npos);
    EXPECT_NE(got->find("# HELP process_start_time_seconds Start time of the process since unix "
                        "epoch in seconds.\n"
                        "# TYPE process_start_time_seconds gauge\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace skyvane::metrics
