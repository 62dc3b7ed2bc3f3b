#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace skyvane {
namespace {

bool isSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the code point starting at i by the sequence's shape alone (a lead byte and its
// continuation bytes); len is 0 when no such sequence starts there. Overlong forms, surrogates
// and values above U+10FFFF pass here; Utf8SequenceLength rejects them.
std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = n;
  return cp;
}

// Start of the code point that ends just before `end`; len is its length (0 if invalid).
std::uint32_t decodeBefore(std::string_view s, std::size_t end, std::size_t& start,
                           std::size_t& len) {
  start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  const std::uint32_t cp = decodeAt(s, start, len);
  if (len != end - start) len = 0;
  return cp;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    const auto cp = decodeAt(s, b, len);
    if (len == 0 || !isSpace(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = 0, len = 0;
    const auto cp = decodeBefore(s, e, start, len);
    if (len == 0 || !isSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  const std::uint32_t cp = decodeAt(s, i, len);
  // The least code point each length may carry: anything below is an overlong form.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (len == 0 || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = Utf8SequenceLength(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace skyvane
