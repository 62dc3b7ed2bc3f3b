/*
 * Checks ParseDuration and FormatDuration against tables that pair text with a count of
 * nanoseconds. Parse cases run as separately named parameterized tests, format cases in one loop.
 * Counts are signed 64-bit, so both ends of that range are tested.
 */
#include "common/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace skyvane {
namespace {

using std::chrono::nanoseconds;

struct ParseCase {
  std::string testName, in;
  bool ok;
  // Expected nanoseconds; not compared when ok is false.
  std::int64_t want;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.testName; }
class ParseDurationTest : public testing::TestWithParam<ParseCase> {};
TEST_P(ParseDurationTest, Table) {
  const auto& c = GetParam();
  const auto got = ParseDuration(c.in);
  // Stops the test on a mismatch. The message reads error() only when there is no value, since a
  // case may also fail by parsing unexpectedly.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
  if (c.ok) {
    EXPECT_EQ(got->count(), c.want);
  }
}
// "1m30s" is 60 s + 30 s = 90'000'000'000 ns. 9223372036854775808 ns overflows, yet the same
// digits with a minus are the minimum, so the sign must count in the range check.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationTest,
    testing::ValuesIn(std::vector<ParseCase>{
        {"Seconds", "15s", true, 15'000'000'000},
        {"Compound", "1m30s", true, 90'000'000'000},
        {"FractionHours", "1.5h", true, 5'400'000'000'000},
        {"Zero", "0", true, 0},
        {"SignedZero", "-0", true, 0},
        {"Negative", "-2ms", true, -2'000'000},
        {"Plus", "+3us", true, 3'000},
        {"MicroSign", "4\xC2\xB5s", true, 4'000},
        {"GreekMu", "4\xCE\xBCs", true, 4'000},
        {"Nanos", "2ns", true, 2},
        {"LeadingDot", ".5s", true, 500'000'000},
        {"TrailingDot", "5.s", true, 5'000'000'000},
        {"Max", "9223372036854775807ns", true, std::numeric_limits<std::int64_t>::max()},
        {"MinNegative", "-9223372036854775808ns", true, std::numeric_limits<std::int64_t>::min()},
        {"Overflow", "9223372036854775808ns", false, 0},
        {"HugeHours", "3000000h", false, 0},
        {"NoUnit", "15", false, 0},
        {"Empty", "", false, 0},
        {"OnlySign", "-", false, 0},
        {"UnknownUnit", "5d", false, 0},
        {"Blank", " 5s", false, 0},
        {"Dot", ".s", false, 0},
    }),
    [](const auto& p) { return p.param.testName; });

TEST(FormatDurationTest, Table) {
  // 62'250'000'000 ns is 62.25 s, printed "1m2.25s": trailing zeros of the fraction go, but whole
  // hours keep their zero minutes and seconds.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {153'200'310, "153.20031ms"},
      {1'500'000'000, "1.5s"},
      {62'250'000'000, "1m2.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {-5'000'000, "-5ms"},
      {5'000'000, "5ms"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatDuration(nanoseconds(n)), want) << n;
}

}  // namespace
}  // namespace skyvane
