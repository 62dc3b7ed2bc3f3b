/*
 * Turns an HTTP request target into a raw path, a raw query and a percent-decoded path, and offers
 * text helpers for cleaning a path, escaping it again and escaping HTML. The functions share no
 * state. Parsing does not clean the path, so dot segments stay in the decoded result until
 * CleanPath is run on it.
 */
#include "http/path.h"

#include <vector>

namespace skyvane::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so the
    // text is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash that can no longer be told from a separator; only the
    // raw path keeps the difference.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Output is not decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    const auto sep = rest.find("://");
    // The loop below would accept an empty scheme, so "://host" is refused here. "*" has no
    // separator and fails too.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
      if (!IsSchemeChar(rest[i], i == 0)) return std::nullopt;
    }
    rest.remove_prefix(sep + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  Target t;
  const auto q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  auto decoded = PercentDecode(t.rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

// The result starts with a slash even for relative input, and ".." at the root is dropped:
// "/a/./b/../c/" becomes "/a/c/", "/.." becomes "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Walk the segments, keeping a stack of the ones that survive.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // After a trailing slash i equals the size, where substr is still valid and yields an empty
  // segment, which is skipped.
  while (i <= path.size()) {
    const auto end = path.find('/', i);
    const auto seg =
        path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// Expects decoded text: '%' is escaped as well, so "%41" would become "%2541". Escaping '?' keeps
// it from starting a query.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // A plain char may be negative, which would index before kHex; unsigned, byte 0xE9 gives 14
    // and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                       c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
                       c == '@';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One pass over the input, so the '&' of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace skyvane::http
