#pragma once
// Waits for a value on a channel from another thread as an event, not guessed with a sleep.

#include <chrono>

#include "common/channel.h"

namespace skyvane::testing_support {

// Waits up to `limit` until `ch`, whose waker is `waker`, holds a value.
template <typename T>
bool WaitReady(const Channel<T>& ch, Waker& waker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto ticket = waker.Ticket();
    if (ch.Ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waker.WaitUntil(ticket, deadline);
  }
}

}  // namespace skyvane::testing_support
