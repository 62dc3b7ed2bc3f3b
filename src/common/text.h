#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skyvane {

// Strips Unicode white space (ASCII blanks, NEL, no-break space and the Z-category spaces)
// from both ends of a UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);

// ASCII case-insensitive comparison: only the letters A-Z and a-z fold, every other byte
// (UTF-8 included) must match exactly, whatever the C library's locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

// Replaces every occurrence of `from` in `s`, left to right, never inside a replacement; an empty
// `from` changes nothing.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// The API key's stand-in wherever it would be shown.
inline constexpr std::string_view kMask = "********************";

// Length of the valid UTF-8 sequence that starts at s[i] (overlong forms, surrogates and code
// points above U+10FFFF are invalid), or 0 when none does.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The text with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The C library's text for an errno value, first letter in lower case, as system failures are
// quoted in our messages ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace skyvane
