#pragma once
// Keeping to the observation service's limits: the waits its 429 and 503 answers ask for, and a
// per-station back-off after a 429 that names none.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace skyvane::weather {

// No wait is ever longer, whatever the service answers.
inline constexpr std::chrono::seconds kMaxRateLimitWait = std::chrono::hours(1);
// A 429 without Retry-After adds one interval to the station's wait, up to this many.
inline constexpr int kMaxBackoffIntervals = 32;

// The wait that the Retry-After values of one answer ask for (delay seconds or an HTTP date,
// RFC 9110), at most kMaxRateLimitWait; the longest when the header is repeated. None when no
// value is usable: not a number nor a date, negative, zero or a date not after `now`.
std::optional<std::chrono::seconds> RetryAfterWait(const std::vector<std::string>& values,
                                                   std::chrono::system_clock::time_point now);

// What one answer of a station says about the station's next request.
struct RateLimitVerdict {
  std::string id;
  int status = 0;                                  // 0: no answer
  std::optional<std::chrono::seconds> retryAfter;  // from RetryAfterWait
};

// The stations' waits. Owned by the fetch's owner; thread-safe.
class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimits(std::uint32_t seed = std::random_device{}());

  // True when the station may be asked at `now`.
  bool MayAsk(const std::string& id, Clock::time_point now) const;

  // Takes the answers of one fetch: a Retry-After of a 429 or 503 holds the station until then;
  // a 429 without one holds it one interval longer than the last time (jittered, at most
  // kMaxBackoffIntervals intervals); a success ends its back-off. When the service answered 429
  // to several stations of the fetch, their returns are spread over a few intervals. Returns the
  // stations that now wait, with the end of their wait.
  std::vector<std::pair<std::string, Clock::time_point>> Apply(
      const std::vector<RateLimitVerdict>& verdicts, std::chrono::nanoseconds interval,
      Clock::time_point now);

  // Forgets the stations no longer configured, once their wait is over: a station dropped and
  // added again within its wait still keeps to it, and years of reloads keep no dead state.
  void Retain(const std::set<std::string, std::less<>>& configuredIds, Clock::time_point now);

 private:
  struct State {
    Clock::time_point notBefore{};
    int backoffs = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, State, std::less<>> states_;
  std::mt19937 rng_;
};

}  // namespace skyvane::weather
