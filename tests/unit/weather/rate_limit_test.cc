/*
 * Checks how Retry-After values become bounded waits and how RateLimits turns response verdicts
 * into the time until which a station must not be asked. A table of header values runs through
 * RetryAfterWait against a fixed wall-clock time, so date forms give exact seconds. The RateLimits
 * tests feed verdicts to Apply and pass every time in by hand, so nothing sleeps. State builds up
 * inside one RateLimits object, so the order of calls within a test matters.
 */
#include "weather/rate_limit.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyvane::weather {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 2026-01-01T00:00:00Z
const auto kNow = std::chrono::system_clock::time_point(seconds(1767225600));

struct RetryAfterCase {
  std::string testName;
  std::vector<std::string> values;
  std::optional<seconds> want;
};
// googletest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const RetryAfterCase& c, std::ostream* os) { *os << c.testName; }
class RetryAfterTest : public testing::TestWithParam<RetryAfterCase> {};
TEST_P(RetryAfterTest, BoundedWait) {
  EXPECT_EQ(RetryAfterWait(GetParam().values, kNow), GetParam().want);
}
// An empty optional means that no usable wait was given, which covers zero and past dates as well
// as malformed text. Large numbers are capped at one hour even when they overflow, as the 26
// digits of Huge do, but the 100 digits of TooLong are rejected outright.
const RetryAfterCase kRetryAfterCases[] = {
    {"Seconds", {"3"}, seconds(3)},
    {"SecondsWithBlanks", {" 120\t"}, seconds(120)},
    {"Zero", {"0"}, std::nullopt},
    {"Negative", {"-5"}, std::nullopt},
    {"Plus", {"+5"}, std::nullopt},
    {"Fraction", {"1.5"}, std::nullopt},
    {"NotANumber", {"soon"}, std::nullopt},
    {"Empty", {""}, std::nullopt},
    {"Huge", {"99999999999999999999999999"}, hours(1)},
    {"OverAnHour", {"7200"}, hours(1)},
    {"TooLong", {std::string(100, '1')}, std::nullopt},
    {"ImfDate", {"Thu, 01 Jan 2026 00:00:30 GMT"}, seconds(30)},
    {"Rfc850Date", {"Thursday, 01-Jan-26 00:01:00 GMT"}, seconds(60)},
    {"AsctimeDate", {"Thu Jan  1 00:00:10 2026"}, seconds(10)},
    {"PastDate", {"Wed, 31 Dec 2025 23:59:00 GMT"}, std::nullopt},
    {"NowDate", {"Thu, 01 Jan 2026 00:00:00 GMT"}, std::nullopt},
    {"FarFutureDate", {"Fri, 01 Jan 2100 00:00:00 GMT"}, hours(1)},
    {"RepeatedTakesTheLongest", {"3", "bogus", "10"}, seconds(10)},
    {"CommaList", {"3, 10"}, std::nullopt},
    {"None", {}, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Table, RetryAfterTest, testing::ValuesIn(kRetryAfterCases),
                         [](const auto& p) { return p.param.testName; });

using Clock = RateLimits::Clock;
constexpr auto kInterval = std::chrono::seconds(10);

// Applies a single verdict and returns the wait it caused, or zero when Apply reports none. Each
// call also changes `limits`, so a repeated 429 counts as a further step.
Clock::duration WaitAfter(RateLimits& limits, const RateLimitVerdict& v, Clock::time_point now) {
  const auto waits = limits.Apply({v}, kInterval, now);
  if (waits.empty()) return Clock::duration::zero();
  return waits.front().second - now;
}

TEST(RateLimitsTest, RetryAfterHoldsTheStationUntilThen) {
  RateLimits limits(1);
  const auto t0 = Clock::now();
  EXPECT_EQ(WaitAfter(limits, {"A", 429, seconds(3)}, t0), seconds(3));
  EXPECT_FALSE(limits.MayAsk("A", t0 + seconds(2)));
  EXPECT_TRUE(limits.MayAsk("A", t0 + seconds(3)));
  EXPECT_TRUE(limits.MayAsk("B", t0));
  // 503 keeps to its Retry-After too; without one it is a failure like any other.
  EXPECT_EQ(WaitAfter(limits, {"B", 503, seconds(20)}, t0), seconds(20));
  EXPECT_EQ(WaitAfter(limits, {"C", 503, std::nullopt}, t0), Clock::duration::zero());
  EXPECT_TRUE(limits.MayAsk("C", t0));
}

// Each 429 arrives just as the previous wait ends. With a 10 s interval the second wait must lie
// between 20 s and 25 s, unless the cap is lower. Once n reaches kMaxBackoffIntervals, the lower
// bound equals the cap, so the wait must be exactly the cap.
TEST(RateLimitsTest, BareTooManyRequestsBacksOffOneIntervalMoreEachTime) {
  RateLimits limits(7);
  auto t = Clock::now();
  for (int n = 1; n <= 40; ++n) {
    const auto wait = WaitAfter(limits, {"A", 429, std::nullopt}, t);
    const int steps = std::min(n, kMaxBackoffIntervals);
    EXPECT_GE(wait, kInterval * steps) << n;
    EXPECT_LE(wait, kInterval * kMaxBackoffIntervals) << n;
    EXPECT_LE(wait, std::chrono::duration_cast<Clock::duration>(kInterval * steps * 1.25)) << n;
    t += wait;
  }
  // A success ends the back-off: the next bare 429 waits one interval again.
  EXPECT_TRUE(limits.Apply({{"A", 200, std::nullopt}}, kInterval, t).empty());
  EXPECT_TRUE(limits.MayAsk("A", t));
  const auto wait = WaitAfter(limits, {"A", 429, std::nullopt}, t);
  EXPECT_GE(wait, kInterval);
  EXPECT_LT(wait, kInterval * 2);
}

TEST(RateLimitsTest, NoWaitPastAnHour) {
  RateLimits limits(3);
  const auto t0 = Clock::now();
  const auto waits =
      limits.Apply({{"A", 429, std::nullopt}}, std::chrono::hours(5), t0);  // a long interval
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LE(waits[0].second - t0, std::chrono::hours(1));
}

// One Apply call gets all 20 verdicts with the same 5 s. Each wait must fall between 5 s and 45 s,
// and the earliest and latest must lie more than 10 s apart.
TEST(RateLimitsTest, StationsThrottledTogetherAreSpreadOut) {
  RateLimits limits(11);
  const auto t0 = Clock::now();
  std::vector<RateLimitVerdict> verdicts;
  for (int i = 0; i < 20; ++i) verdicts.push_back({"S" + std::to_string(i), 429, seconds(5)});
  const auto waits = limits.Apply(verdicts, kInterval, t0);
  ASSERT_EQ(waits.size(), 20u);
  Clock::time_point first = waits[0].second, last = waits[0].second;
  for (const auto& [id, until] : waits) {
    EXPECT_GE(until - t0, seconds(5)) << id;  // never before the service asked
    EXPECT_LE(until - t0, seconds(5) + kInterval * 4) << id;
    first = std::min(first, until);
    last = std::max(last, until);
  }
  EXPECT_GT(last - first, kInterval);
}

TEST(RateLimitsTest, ADroppedStationIsForgottenOnceItsWaitIsOver) {
  RateLimits limits(5);
  const auto t0 = Clock::now();
  // Two bare 429s: the next one would wait at least three intervals.
  for (int i = 0; i < 2; ++i) WaitAfter(limits, {"A", 429, std::nullopt}, t0);
  EXPECT_EQ(WaitAfter(limits, {"B", 429, seconds(60)}, t0), seconds(60));
  // A's second wait is at most 2 * 10 s * 1.25 = 25 s and B's is 60 s, so 30 s falls between them.
  const auto later = t0 + kInterval * 3;  // A's wait is over, B's is not
  limits.Retain({}, later);
  // Still waiting: dropped and added again, B keeps to what the service asked.
  EXPECT_FALSE(limits.MayAsk("B", later));
  // Forgotten: A starts its back-off again from one interval.
  const auto wait = WaitAfter(limits, {"A", 429, std::nullopt}, later);
  // Under 20 s proves the count restarted, since a third step would be at least 30 s.
  EXPECT_LT(wait, kInterval * 2);
  // A station still configured keeps its back-off.
  limits.Retain({"A"}, later + wait);
  // Retain named A this time, so this 429 is its second step and waits at least 20 s although the
  // earlier wait has ended.
  EXPECT_GE(WaitAfter(limits, {"A", 429, std::nullopt}, later + wait), kInterval * 2);
}

}  // namespace
}  // namespace skyvane::weather
