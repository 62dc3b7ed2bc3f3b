/*
 * Checks FormatLocalTime for one fixed instant, shifted by a few nanoseconds, across time zones
 * and layouts. Each case names a zone, an offset from the instant, a layout and the expected text.
 * The zone is not an argument of FormatLocalTime, so the test sets it through a ZoneGuard before
 * formatting.
 */
#include "common/local_time.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/zone_guard.h"

namespace skyvane {
namespace {

using Fraction = LocalTimeLayout::Fraction;
using Zone = LocalTimeLayout::Zone;

constexpr LocalTimeLayout kPlain{'/', ' ', Fraction::Micros, Zone::None};
constexpr LocalTimeLayout kNamed{'-', ' ', Fraction::TrimmedNanos, Zone::Named};

constexpr const char* kUtc = "UTC";
// POSIX zone strings count hours west of UTC, so CET-1 is one hour east. Summer time runs from the
// last Sunday of March to that of October, which puts the August instant at +02:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// The zone's abbreviation is itself "-0330", so the Named layout prints that text twice, once as
// offset and once as name.
constexpr const char* kMinus0330 = "<-0330>3:30";

// 2025-08-14 18:36:16 UTC plus the given nanoseconds (negative: before that second).
std::chrono::system_clock::time_point At(long long nanos) {
  // The cast is needed because system_clock's tick may differ from a nanosecond.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1755196576)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

struct LocalTimeCase {
  std::string testName;
  const char* tz;
  long long nanos;
  LocalTimeLayout layout;
  std::string want;
};
void PrintTo(const LocalTimeCase& c, std::ostream* os) { *os << c.testName; }
class FormatLocalTimeTest : public testing::TestWithParam<LocalTimeCase> {};
TEST_P(FormatLocalTimeTest, Table) {
  const auto& c = GetParam();
  // Must be constructed before the call below and stay alive during it.
  testing_support::ZoneGuard zone(c.tz);
  EXPECT_EQ(FormatLocalTime(At(c.nanos), c.layout), c.want);
}
// Micros cuts and does not round: 812345678 ns gives .812345, not .812346. TrimmedNanos drops
// trailing zeros, so 120000000 ns gives .12 and a whole second has no fraction at all.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatLocalTimeTest,
    testing::ValuesIn(std::vector<LocalTimeCase>{
        {"Rfc3339Utc", kUtc, 812345000, kRfc3339Layout, "2025-08-14T18:36:16Z"},
        {"Rfc3339East", kBerlin, 0, kRfc3339Layout, "2025-08-14T20:36:16+02:00"},
        {"Rfc3339WestHalfHour", kMinus0330, 0, kRfc3339Layout, "2025-08-14T15:06:16-03:30"},
        {"Rfc3339NanoWhole", kUtc, 0, kRfc3339NanoLayout, "2025-08-14T18:36:16Z"},
        {"Rfc3339NanoTrimmed", kUtc, 500000000, kRfc3339NanoLayout, "2025-08-14T18:36:16.5Z"},
        {"Rfc3339NanoAll", kBerlin, 812345, kRfc3339NanoLayout,
         "2025-08-14T20:36:16.000812345+02:00"},
        // An instant before a whole second belongs to the second before it.
        {"BeforeWholeSecond", kUtc, -1, kRfc3339NanoLayout, "2025-08-14T18:36:15.999999999Z"},
        {"PlainMicros", kUtc, 812345678, kPlain, "2025/08/14 18:36:16.812345"},
        {"PlainMicrosZero", kUtc, 0, kPlain, "2025/08/14 18:36:16.000000"},
        {"PlainWhole",
         kUtc,
         812345678,
         {'/', ' ', Fraction::None, Zone::None},
         "2025/08/14 18:36:16"},
        {"NamedEast", kBerlin, 812345, kNamed, "2025-08-14 20:36:16.000812345 +0200 CEST"},
        {"NamedUtc", kUtc, 0, kNamed, "2025-08-14 18:36:16 +0000 UTC"},
        {"NamedWest", kMinus0330, 120000000, kNamed, "2025-08-14 15:06:16.12 -0330 -0330"},
    }),
    [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane
