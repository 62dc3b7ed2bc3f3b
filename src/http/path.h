#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skyvane::http {

// The parts of a request target that routing needs.
struct Target {
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent
  std::string rawQuery;  // after the first '?', as sent; empty when there is none
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target. Empty when the
// target has another form or carries a malformed percent escape.
std::optional<Target> ParseTarget(std::string_view target);

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".." segments go; a
// trailing slash stays; the result always begins with "/".
std::string CleanPath(std::string_view path);

// Percent-escapes what may not stand in a URL path ("?" included), so the text can go into a
// Location header.
std::string EscapePath(std::string_view path);

// Escapes &, <, >, " and ' for an HTML body.
std::string HtmlEscape(std::string_view text);

}  // namespace skyvane::http
