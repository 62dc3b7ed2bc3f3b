/*
 * Tells the service manager about state changes through sd_notify, and supplies the monotonic
 * timestamp that goes into the reload message.
 */
#include "service/notify.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "common/text.h"

namespace skyvane {

bool UnderServiceManager(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

NotifyResult Notify(const std::string& state) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only after start, no setenv anywhere
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return {};
  // The 0 leaves NOTIFY_SOCKET in the environment, so later calls can still send. A negative
  // result is an errno value with its sign flipped, hence -r below.
  const int r = ::sd_notify(0, state.c_str());
  if (r > 0) return NotifyResult{true, Ok()};
  if (r == 0) return {};
  return NotifyResult{false,
                      Error{fmt::format("dial unixgram {}: connect: {}", socket, ErrnoText(-r))}};
}

Result<MonoTime> MonotonicNow() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return Error{fmt::format("clock_gettime: {}", ErrnoText(errno))};
  }
  return MonoTime{ts.tv_sec, ts.tv_nsec};
}

std::string ReloadingMessage(const MonoTime& t) {
  // Whole microseconds, rounded down: 15 s and 1999 ns give 15000001.
  const std::int64_t usec = (t.sec * 1000000000 + t.nsec) / 1000;
  return fmt::format("{}\nMONOTONIC_USEC={}", "RELOADING=1", usec);
}

}  // namespace skyvane
