#pragma once

#include <string_view>

namespace skyvane {

// Strips Unicode white space (ASCII blanks, NEL, no-break space and the Z-category spaces)
// from both ends of a UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);

// The API key's stand-in wherever it would be shown.
inline constexpr std::string_view kMask = "********************";

}  // namespace skyvane
