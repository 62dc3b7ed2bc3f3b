#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace skyvane {

// True when /run/systemd/system exists and is a directory (the path itself, not a link target).
bool UnderServiceManager(const char* path = "/run/systemd/system");

// Sends one state datagram to the socket named by NOTIFY_SOCKET. `supported` is true when the
// message was sent; with NOTIFY_SOCKET unset or empty nothing is sent and nothing fails.
struct NotifyResult {
  bool supported = false;
  Result<void> result;
};
NotifyResult Notify(const std::string& state);

// CLOCK_MONOTONIC as seconds and nanoseconds, or the failure.
struct MonoTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};
Result<MonoTime> MonotonicNow();

// The reloading message with MONOTONIC_USEC in microseconds.
std::string ReloadingMessage(const MonoTime& t);

}  // namespace skyvane
