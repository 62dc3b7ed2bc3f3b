#include "service/ticker.h"

namespace skyvane {

namespace {
// A period of zero or less would spin; the configuration forbids it, this only guards.
std::chrono::nanoseconds sane(std::chrono::nanoseconds p) {
  return p.count() > 0 ? p : std::chrono::nanoseconds(1);
}
}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period, std::shared_ptr<Waker> waker,
               const MonotonicClock& clock)
    : clock_(clock),
      period_(sane(period)),
      next_(clock_.Now() + period_),
      waker_(std::move(waker)) {}

std::optional<Ticker::Clock::time_point> Ticker::TakeTick() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.Now();
  if (stopped_ || now < next_) return std::nullopt;
  const auto fired = next_;
  // Ticks that passed while nobody took them are dropped: the next one is on the grid after now.
  const auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return fired;
}

bool Ticker::Due() const {
  std::lock_guard lock(mutex_);
  return !stopped_ && clock_.Now() >= next_;
}

std::optional<Ticker::Clock::time_point> Ticker::NextDeadline() const {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  return next_;
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  {
    std::lock_guard lock(mutex_);
    period_ = sane(period);
    next_ = clock_.Now() + period_;
  }
  if (waker_) waker_->Notify();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  if (waker_) waker_->Notify();
}

}  // namespace skyvane
