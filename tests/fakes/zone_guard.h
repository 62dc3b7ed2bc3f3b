#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace skyvane::testing_support {

// Pins the process time zone (TZ) until it goes out of scope. Tests only: setenv and tzset are
// not safe while other threads read the environment or the time zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace skyvane::testing_support
