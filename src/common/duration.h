#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace skyvane {

// Parses a duration text: optional sign, then one or more decimal numbers (fraction allowed)
// each followed by a unit ns, us, µs/μs, ms, s, m or h; "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Renders a duration the way ParseDuration reads it back: 1.5s, 1m2.25s, 153.20031ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace skyvane
