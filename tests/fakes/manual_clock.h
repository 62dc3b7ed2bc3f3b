#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"

namespace skyvane::testing_support {

// A clock that stands still until the test moves it. Thread-safe.
class ManualClock final : public MonotonicClock {
 public:
  // Starts well away from the steady clock's epoch, so "before the start" is representable.
  ManualClock() : now_(time_point{} + std::chrono::hours(1000)) {}
  time_point Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  void Set(time_point to) {
    std::lock_guard lock(mutex_);
    now_ = to;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_;
};

}  // namespace skyvane::testing_support
