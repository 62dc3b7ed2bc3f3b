#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/channel.h"
#include "common/clock.h"

namespace skyvane {

// A repeating timer on a monotonic clock that keeps at most one pending tick. It has no
// thread: the loop that owns it asks for due ticks and waits until NextDeadline. Re-arm and
// Stop may come from other threads; they wake the loop through the shared Waker. Thread-safe.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock` must outlive the ticker; tests pass one they move by hand.
  Ticker(std::chrono::nanoseconds period, std::shared_ptr<Waker> waker,
         const MonotonicClock& clock = SteadyClock());

  // Takes the pending tick, if one is due: the time it fired. Missed ticks collapse into one.
  std::optional<Clock::time_point> TakeTick();
  bool Due() const;
  // When the next tick is due; nullopt once stopped.
  std::optional<Clock::time_point> NextDeadline() const;
  // The next tick comes one new period from now; a waiting tick is discarded.
  void Reset(std::chrono::nanoseconds period);
  void Stop();

 private:
  const MonotonicClock& clock_;
  mutable std::mutex mutex_;
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
  bool stopped_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace skyvane
