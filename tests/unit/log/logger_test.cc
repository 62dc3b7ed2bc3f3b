/*
 * Runs the logger against a fixed clock and an in-memory sink, so whole output lines can be
 * compared byte for byte. The free functions that build a line (time, JSON escaping, plain prefix)
 * are also called directly. Output times depend on the process time zone, so each test that checks
 * one sets a ZoneGuard first.
 */
#include "log/logger.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/zone_guard.h"

namespace skyvane::log {
namespace {

using testing_support::ZoneGuard;

const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1755196576)) +
                std::chrono::microseconds(812345);  // 2025-08-14 18:36:16.812345 UTC

// The sink captures this, so a copied or moved Captured would still append to the old object.
// lines is declared before logger and therefore outlives it.
struct Captured {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view l) { lines.emplace_back(l); }, [] { return kT; }};
};

// Three calls give two lines: the first Debug is dropped at the starting level, the second passes
// once the level is Trace.
TEST(LoggerTest, KeysInOrderAndLevelFilter) {
  ZoneGuard tz("UTC");
  Captured c;
  c.logger.Debug("hidden");
  c.logger.Info("shown");
  c.logger.SetLevel(Level::Trace);
  c.logger.Debug("");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0],
            "{\"level\":\"info\",\"time\":\"2025-08-14T18:36:16Z\",\"message\":\"shown\"}\n");
  // An empty message leaves the key out.
  EXPECT_EQ(c.lines[1], "{\"level\":\"debug\",\"time\":\"2025-08-14T18:36:16Z\"}\n");
}

TEST(LoggerTest, ErrorKeyComesBeforeTime) {
  ZoneGuard tz("UTC");
  Captured c;
  const std::string_view err = "empty path";
  EXPECT_EQ(c.logger.Format(Level::Fatal, "failed to canonize path '': empty path", &err),
            "{\"level\":\"fatal\",\"error\":\"empty path\",\"time\":\"2025-08-14T18:36:16Z\","
            "\"message\":\"failed to canonize path '': empty path\"}\n");
}

TEST(LoggerTest, OffsetFromUtc) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour east; August falls in summer
  // time, giving +02:00.
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Rfc3339(kT), "2025-08-14T20:36:16+02:00");
  ZoneGuard tz2("<-0330>3:30");
  EXPECT_EQ(Rfc3339(kT), "2025-08-14T15:06:16-03:30");
}

struct EscapeCase {
  std::string testName, in, want;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.testName; }
class EscapeTest : public testing::TestWithParam<EscapeCase> {};
TEST_P(EscapeTest, Table) {
  std::string out;
  AppendJsonEscaped(out, GetParam().in);
  EXPECT_EQ(out, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, EscapeTest,
                         testing::ValuesIn(std::vector<EscapeCase>{
                             {"Plain", "abc <&>", "abc <&>"},
                             {"QuoteBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                             {"Controls", "\n\r\t\b\f\x01\x1f", "\\n\\r\\t\\b\\f\\u0001\\u001f"},
                             {"Utf8Kept", "\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80",
                              "\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80"},
                             {"InvalidReplaced",
                              "a\xFF"
                              "b\xC3",
                              "a\\ufffdb\\ufffd"},
                             {"Overlong", "\xC0\xAF", "\\ufffd\\ufffd"},
                         }),
                         [](const auto& p) { return p.param.testName; });

TEST(PlainTest, PrefixWithAndWithoutMicros) {
  ZoneGuard tz("UTC");
  EXPECT_EQ(PlainPrefix(kT, false), "2025/08/14 18:36:16 ");
  EXPECT_EQ(PlainPrefix(kT, true), "2025/08/14 18:36:16.812345 ");
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  std::mutex m;
  std::vector<std::string> lines;
  Logger logger(
      [&](std::string_view l) {
        std::lock_guard lock(m);
        lines.emplace_back(l);
      },
      [] { return kT; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logger.Info("line\nwith break");
    });
  }
  // The checks below read lines without the mutex, so every writer must have finished.
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // The message holds a raw line break; the first one found must be the terminator.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace skyvane::log
