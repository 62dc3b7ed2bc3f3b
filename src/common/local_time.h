#pragma once

#include <chrono>
#include <string>

namespace skyvane {

// How FormatLocalTime lays out an instant in the process's time zone.
struct LocalTimeLayout {
  enum class Fraction {
    None,          // whole seconds only
    Micros,        // ".812345": always six digits
    TrimmedNanos,  // ".000812345" without its trailing zeros; nothing for a whole second
  };
  enum class Zone {
    None,
    Rfc3339,  // "Z" at offset zero, else "+02:00"
    Named,    // " +0200 CEST": sign, hours and minutes, then the zone's abbreviation
  };
  char dateSep = '-';      // between year, month and day
  char dateTimeSep = 'T';  // between the date and the time of day
  Fraction fraction = Fraction::None;
  Zone zone = Zone::Rfc3339;
};

// "2025-08-14T20:36:16+02:00"
inline constexpr LocalTimeLayout kRfc3339Layout{};
// "2025-08-14T20:36:16.000812345+02:00"
inline constexpr LocalTimeLayout kRfc3339NanoLayout{
    '-', 'T', LocalTimeLayout::Fraction::TrimmedNanos, LocalTimeLayout::Zone::Rfc3339};

// The instant as wall-clock time in the process's time zone (localtime_r, so safe once
// threads run; the zone is the one the process read at start or last tzset()). Times before
// a whole second stay in it: the seconds are floored, the fraction is never negative.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const LocalTimeLayout& layout);

}  // namespace skyvane
