/*
 * Works out how long each station has to be left alone after a throttling answer. RetryAfterWait
 * boils the header's values down to one bounded wait, which the caller puts into a verdict; Apply
 * turns a fetch's verdicts into an end of wait per station, and MayAsk reads that before the next
 * fetch. The map of states and the random generator share one mutex. HTTP dates are measured
 * against the system clock, while the stored waits use the steady clock and so do not move when
 * the wall time is changed.
 */
#include "weather/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <curl/curl.h>

namespace skyvane::weather {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Longer values are no delay nor date anyone sends; they are not parsed.
constexpr std::size_t kMaxValueLength = 64;
// At most this many intervals are added to spread stations that were throttled together.
constexpr int kMaxSpreadIntervals = 4;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<seconds> oneValue(std::string_view raw, std::chrono::system_clock::time_point now) {
  const std::string_view v = trim(raw);
  if (v.empty() || v.size() > kMaxValueLength) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // More digits than fit: longer than any wait we keep to.
    if (ec == std::errc::result_out_of_range) return kMaxRateLimitWait;
    if (ec != std::errc() || ptr != v.data() + v.size() || n == 0) return std::nullopt;
    // Capped while still unsigned, so a huge count cannot turn negative in the conversion: "120"
    // gives 120 s, "7200" gives 3600 s.
    return seconds(std::min<std::uint64_t>(n, kMaxRateLimitWait.count()));
  }
  // Anything else may only be an HTTP date; a signed or fractional number is neither.
  if (v.front() == '-' || v.front() == '+') return std::nullopt;
  // curl_getdate needs a terminated string, which a trimmed view does not promise.
  const std::string text(v);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto nowSecs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  if (at <= nowSecs) return std::nullopt;
  const auto ahead = static_cast<std::uint64_t>(at - nowSecs);
  return seconds(std::min<std::uint64_t>(ahead, kMaxRateLimitWait.count()));
}

}  // namespace

std::optional<seconds> RetryAfterWait(const std::vector<std::string>& values,
                                      std::chrono::system_clock::time_point now) {
  std::optional<seconds> longest;
  // Unusable values are passed over and do not spoil the others: "abc", "5" and "20" together give
  // 20 s.
  for (const std::string& v : values) {
    const auto w = oneValue(v, now);
    if (w && (!longest || *w > *longest)) longest = w;
  }
  return longest;
}

RateLimits::RateLimits(std::uint32_t seed) : rng_(seed) {}

bool RateLimits::MayAsk(const std::string& id, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(id);
  return it == states_.end() || now >= it->second.notBefore;
}

std::vector<std::pair<std::string, RateLimits::Clock::time_point>> RateLimits::Apply(
    const std::vector<RateLimitVerdict>& verdicts, nanoseconds interval, Clock::time_point now) {
  const nanoseconds maxWait = kMaxRateLimitWait;
  // At least 1 ns, so an interval of zero still gives a valid step.
  const nanoseconds step = std::clamp(interval, nanoseconds(1), maxWait);
  const auto throttled = std::count_if(verdicts.begin(), verdicts.end(),
                                       [](const RateLimitVerdict& v) { return v.status == 429; });
  // One throttled station gives 0 and none gives -1, both meaning no spread; three give 2
  // intervals, five or more give 4.
  const int spread = static_cast<int>(std::min<long>(throttled - 1, kMaxSpreadIntervals));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::pair<std::string, Clock::time_point>> waiting;
  std::lock_guard lock(mutex_);
  for (const RateLimitVerdict& v : verdicts) {
    if (v.status >= 200 && v.status <= 299) {
      states_.erase(v.id);
      continue;
    }
    // Other failures, a 503 without a wait among them, neither start a wait nor clear an existing
    // one.
    const bool limited = v.status == 429 || (v.status == 503 && v.retryAfter);
    if (!limited) continue;
    State& s = states_[v.id];
    nanoseconds wait{0};
    if (v.retryAfter) {
      wait = *v.retryAfter;
    } else {
      s.backoffs = std::min(s.backoffs + 1, kMaxBackoffIntervals);
      // One more interval than last time, and up to a quarter more so that stations throttled
      // together do not all come back on the same tick.
      const double jitter = 1.0 + unit(rng_) / 4.0;
      // With a step of 60 s, the third 429 in a row without Retry-After waits between 180 and 225
      // s.
      wait = std::chrono::duration_cast<nanoseconds>(step * s.backoffs * jitter);
      wait = std::min(wait, step * kMaxBackoffIntervals);
    }
    // The spread only adds to the wait, so a station never returns before its Retry-After has
    // passed.
    if (v.status == 429 && spread > 0) {
      wait += std::chrono::duration_cast<nanoseconds>(step * spread * unit(rng_));
    }
    wait = std::min(wait, maxWait);
    s.notBefore = now + wait;
    waiting.emplace_back(v.id, s.notBefore);
  }
  return waiting;
}

void RateLimits::Retain(const std::set<std::string, std::less<>>& configuredIds,
                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Both conditions are needed: a configured station keeps its back-off count after its wait has
  // ended, until a success erases it.
  std::erase_if(states_, [&](const auto& entry) {
    return now >= entry.second.notBefore && !configuredIds.contains(entry.first);
  });
}

}  // namespace skyvane::weather
