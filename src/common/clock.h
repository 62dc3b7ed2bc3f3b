#pragma once

#include <chrono>

namespace skyvane {

// Where timers read the monotonic time, so that tests can drive time instead of sleeping. Time
// points stay those of std::chrono::steady_clock, so a deadline can still be waited on. Owned by
// whoever creates it and outlives its users; implementations are thread-safe.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point Now() const = 0;
};

// The real steady clock, for the whole process.
const MonotonicClock& SteadyClock();

}  // namespace skyvane
