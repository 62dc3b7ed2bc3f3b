/*
 * Hands out one stateless reader of std::chrono::steady_clock, a function-local static built once,
 * on first use.
 */
#include "common/clock.h"

namespace skyvane {

namespace {
class RealSteadyClock final : public MonotonicClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const MonotonicClock& SteadyClock() {
  static const RealSteadyClock kClock;
  return kClock;
}

}  // namespace skyvane
