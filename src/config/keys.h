#pragma once

// Key matching shared by the decoders that accept a key in any letter case.

#include <cstddef>
#include <string_view>

namespace skyvane::detail {

enum class FoldRules {
  // Upper case of lower case, code point by code point: also folds the Kelvin sign, the long s,
  // the dotted capital I and the dotless small i onto ASCII letters.
  UpperLower,
  // Simple case folding: only the Kelvin sign and the long s join ASCII letters.
  Simple,
};

// True when `key` equals the ASCII `name` ignoring letter case under `rules`.
inline bool FoldEqual(std::string_view key, std::string_view name, FoldRules rules) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto b0 = static_cast<unsigned char>(key[i]);
    char got = 0;
    if (b0 < 0x80) {
      got = lower(key[i]);
      i += 1;
    } else if (i + 1 < key.size()) {
      const auto b1 = static_cast<unsigned char>(key[i + 1]);
      if (b0 == 0xC5 && b1 == 0xBF) {  // U+017F long s
        got = 's';
        i += 2;
      } else if (rules == FoldRules::UpperLower && b0 == 0xC4 && (b1 == 0xB0 || b1 == 0xB1)) {
        got = 'i';  // U+0130, U+0131
        i += 2;
      } else if (i + 2 < key.size() && b0 == 0xE2 && b1 == 0x84 &&
                 static_cast<unsigned char>(key[i + 2]) == 0xAA) {  // U+212A Kelvin sign
        got = 'k';
        i += 3;
      } else {
        return false;
      }
    } else {
      return false;
    }
    if (got != lower(want)) return false;
  }
  return i == key.size();
}

}  // namespace skyvane::detail
