/*
 * Splits the instant into whole seconds and a nanosecond remainder, because std::tm holds nothing
 * finer than seconds. Date and time are printed first, then the fraction and zone the layout asks
 * for are appended. The pieces share buf, so each is copied into out before the next is printed.
 */
#include "common/local_time.h"

#include <cstdio>
#include <ctime>

namespace skyvane {

std::string FormatLocalTime(std::chrono::system_clock::time_point t,
                            const LocalTimeLayout& layout) {
  // to_time_t truncates toward zero; flooring keeps an instant before a whole second in it.
  const auto floored = std::chrono::floor<std::chrono::seconds>(t);
  // Lies between 0 and 999999999: 0.25 s before the epoch floors to -1 s and leaves 750000000.
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - floored).count();
  const std::time_t secs = std::chrono::system_clock::to_time_t(floored);
  std::tm tm{};
  localtime_r(&secs, &tm);

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                        layout.dateSep, tm.tm_mon + 1, layout.dateSep, tm.tm_mday,
                        layout.dateTimeSep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));

  switch (layout.fraction) {
    case LocalTimeLayout::Fraction::None:
      break;
    case LocalTimeLayout::Fraction::Micros:
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
      out.append(buf, static_cast<std::size_t>(n));
      break;
    case LocalTimeLayout::Fraction::TrimmedNanos:
      // The check also bounds the loop below: with a nonzero digit present, trimming stops before
      // it reaches the point.
      if (nanos != 0) {
        n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        while (buf[n - 1] == '0') --n;
        out.append(buf, static_cast<std::size_t>(n));
      }
      break;
  }

  // The offset is the one in force at this instant, so it follows daylight saving time.
  const long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // Splitting off the sign keeps a minus out of the minutes: -12600 prints as -03:30.
  const long a = off < 0 ? -off : off;
  switch (layout.zone) {
    case LocalTimeLayout::Zone::None:
      break;
    case LocalTimeLayout::Zone::Rfc3339:
      if (off == 0) {
        out += 'Z';
      } else {
        n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
        out.append(buf, static_cast<std::size_t>(n));
      }
      break;
    case LocalTimeLayout::Zone::Named:
      n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, a / 3600, (a / 60) % 60);
      out.append(buf, static_cast<std::size_t>(n));
      if (tm.tm_zone != nullptr) out += tm.tm_zone;
      break;
  }
  return out;
}

}  // namespace skyvane
