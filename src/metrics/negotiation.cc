// Content negotiation of the exposition: the format from Accept, the compression from
// Accept-Encoding.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/format.h"

namespace skyvane::metrics {
namespace {

// Turns the request's Accept and Accept-Encoding values into a response format with its
// Content-Type, and into a yes or no for gzip. The two headers have separate parsers with
// different strictness: a bad Accept entry is dropped by itself, while a bad Accept-Encoding entry
// ends the reading of its value. Parsed entries are views into the header text, so that text must
// outlive them. No state is kept between calls, and input that matches nothing falls back to the
// text format without gzip.
constexpr std::string_view kProtoType = "application";
constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Only spaces and tabs go; a piece made of nothing else comes back empty.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on a separator, keeping empty pieces.
template <typename Fn>
void forEachPiece(std::string_view s, char sep, Fn fn) {
  // Calls `fn` at least once, even for empty input: "a,,b" gives "a", "" and "b", and "a," gives
  // "a" and "".
  while (true) {
    const std::size_t at = s.find(sep);
    // Without a further separator `at` is npos, and substr then yields the whole rest as the last
    // piece.
    fn(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// The q value of an Accept entry: a number, or 0 when it is not one.
double parseQuality(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double q = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  // The end pointer must reach the end of the text, so "0.5x" gives 0. NaN, which from_chars can
  // read, is turned away because it would break the ordering that the sort in parseAccept relies
  // on.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || std::isnan(q)) return 0;
  return q;
}

struct AcceptEntry {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::string_view param(std::string_view key) const {
    // A repeated parameter: the last one counts.
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    // A missing parameter and one with an empty value look the same to the caller.
    return {};
  }
};

std::vector<AcceptEntry> parseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  forEachPiece(header, ',', [&](std::string_view part) {
    AcceptEntry entry;
    bool first = true;
    bool valid = true;
    forEachPiece(part, ';', [&](std::string_view piece) {
      // A return here leaves only the current piece, so `valid` is what makes the remaining pieces
      // of a rejected entry pass unread.
      if (!valid) return;
      if (first) {
        first = false;
        const std::size_t slash = piece.find('/');
        if (slash == std::string_view::npos) {
          // A lone "*" stands for "*/*"; anything else without a subtype is no media range.
          if (trimBlanks(piece) != "*") valid = false;
          entry.type = entry.subtype = "*";
          return;
        }
        if (piece.find('/', slash + 1) != std::string_view::npos) {
          valid = false;
          return;
        }
        entry.type = trimBlanks(piece.substr(0, slash));
        entry.subtype = trimBlanks(piece.substr(slash + 1));
        return;
      }
      const std::size_t eq = piece.find('=');
      // A parameter without "=" is skipped and the entry still counts.
      if (eq == std::string_view::npos) return;
      const std::string_view key = trimBlanks(piece.substr(0, eq));
      const std::string_view value = trimBlanks(piece.substr(eq + 1));
      if (key == "q") {
        entry.q = parseQuality(value);
      } else {
        entry.params.emplace_back(key, value);
      }
    });
    if (valid) entries.push_back(std::move(entry));
  });
  // Highest quality first; equal qualities keep their order in the header.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AcceptEntry& a, const AcceptEntry& b) { return a.q > b.q; });
  return entries;
}

std::string contentType(Format format) {
  switch (format) {
    case Format::Text:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  // Reached only for a value that matches none of the cases above.
  return {};
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

// A quality of Accept-Encoding: 0 or 1, optionally a point and digits. Negative when malformed.
double expectQuality(std::string_view& s) {
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return -1;
  double q = s.front() == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (s.empty() || s.front() != '.') return q;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    q += (s.front() - '0') * scale;
    scale /= 10;
    s.remove_prefix(1);
  }
  return q;
}

struct EncodingEntry {
  std::string_view name;
  double q = 1;
};

// Reads entries until one carries a parameter other than q or a malformed quality; that entry
// and the rest of the value do not count.
void parseAcceptEncoding(std::string_view s, std::vector<EncodingEntry>& entries) {
  while (true) {
    s = skipSpace(s);
    std::size_t n = 0;
    while (n < s.size() && (isTokenChar(s[n]) || s[n] == '/')) ++n;
    // An empty element also ends the reading, as in "gzip,,br", where only gzip is kept.
    if (n == 0) return;
    EncodingEntry entry{s.substr(0, n), 1};
    s = skipSpace(s.substr(n));
    while (!s.empty() && s.front() == ';') {
      s = skipSpace(s.substr(1));
      // The match is exact, so a blank between "q" and "=" ends the reading too.
      if (s.substr(0, 2) != "q=") return;
      s.remove_prefix(2);
      entry.q = expectQuality(s);
      if (entry.q < 0) return;
      // Anything but the end of the parameter makes the quality malformed (0.5x).
      if (!s.empty() && s.front() != ';' && s.front() != ',' && skipSpace(s).size() == s.size()) {
        return;
      }
      s = skipSpace(s);
    }
    entries.push_back(entry);
    // The entry is already stored here, so stray text after it, as in "gzip x, br", loses only
    // what follows.
    if (s.empty() || s.front() != ',') return;
    s.remove_prefix(1);
  }
}

}  // namespace

NegotiatedFormat NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  std::optional<Format> chosen;
  // Entries come by falling quality and the loop stops at the first one that settles the format.
  // Escaping is read before that test, so the settling entry has the last word on it, and entries
  // after it have none.
  for (const AcceptEntry& entry : parseAccept(accept)) {
    // The view points into `accept`, not into the entry, so `escaping` stays valid once the parsed
    // entries are gone.
    const std::string_view esc = entry.param("escaping");
    if (esc == "allow-utf-8" || esc == "underscores" || esc == "dots" || esc == "values")
      escaping = esc;
    if (entry.type == kProtoType && entry.subtype == kProtoSubtype &&
        entry.param("proto") == kProtoProtocol) {
      const std::string_view encoding = entry.param("encoding");
      if (encoding == "delimited") chosen = Format::ProtoDelimited;
      if (encoding == "text") chosen = Format::ProtoText;
      if (encoding == "compact-text") chosen = Format::ProtoCompactText;
      // An unknown encoding leaves `chosen` empty, and the search moves on to the next entry.
      if (chosen) break;
    }
    const std::string_view version = entry.param("version");
    if (entry.type == "text" && entry.subtype == "plain" &&
        (version.empty() || version == "0.0.4")) {
      chosen = Format::Text;
      break;
    }
  }
  NegotiatedFormat result;
  result.format = chosen.value_or(Format::Text);
  result.contentType = contentType(result.format);
  result.contentType += "; escaping=";
  result.contentType += escaping;
  return result;
}

bool NegotiateGzip(const std::vector<std::string_view>& acceptEncoding) {
  std::vector<EncodingEntry> entries;
  // Entries of all values are pooled; a malformed one cuts short only its own value.
  for (std::string_view value : acceptEncoding) parseAcceptEncoding(value, entries);
  static constexpr std::string_view kOffers[] = {"identity", "gzip"};
  std::string_view best = "identity";
  // Starts below zero so that an entry with q=0 can still match and be recorded.
  double bestQ = -1;
  for (std::string_view offer : kOffers) {
    for (const EncodingEntry& e : entries) {
      // The comparison is strict and identity is tried first, so a tie goes to identity: "gzip,
      // identity" and "*" both give false, while "gzip, identity;q=0.5" gives true.
      if (e.q > bestQ && (e.name == "*" || e.name == offer)) {
        bestQ = e.q;
        best = offer;
      }
    }
  }
  // For "gzip;q=0" the best offer is gzip with quality 0, which is a refusal; hence the second
  // test.
  return best == "gzip" && bestQ != 0;
}

}  // namespace skyvane::metrics
