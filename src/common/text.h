#pragma once

#include <string_view>

namespace skyvane {

// Strips Unicode white space (ASCII blanks, NEL, no-break space and the Z-category spaces)
// from both ends of a UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);

// The API key's stand-in wherever it would be shown.
inline constexpr std::string_view kMask = "********************";

}  // namespace skyvane

#include <string>

namespace skyvane {

// The C library's text for an errno value, first letter in lower case, as system failures are
// quoted in our messages ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace skyvane
