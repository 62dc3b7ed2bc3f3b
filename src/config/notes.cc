/*
 * Gathers what a decoder run reports for a configuration check: one failure, a list of warnings
 * and the positions of keys, with the text helpers that word them. PosAt turns a byte offset into
 * a position, and KeyPath and EntryPath build path strings. Where finds a position by comparing
 * whole path strings, so a path must be spelt the same when it is placed and when it is looked up.
 * Unknown relies on NearestName for the suggestion in its warning.
 */
#include "config/notes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace skyvane {

SourcePos PosAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) {
      ++column;  // continuation bytes of a UTF-8 sequence make no column of their own
    }
  }
  return {line, column};
}

void ConfigNotes::Fail(SourcePos pos, std::string key, std::string message) {
  if (!failure_) failure_ = ConfigNote{pos, std::move(key), std::move(message)};
}

void ConfigNotes::Unknown(SourcePos pos, std::string path, std::string_view name,
                          std::initializer_list<std::string_view> known) {
  const std::string_view near = NearestName(name, known);
  std::string message = near.empty() ? std::string("unknown key, ignored")
                                     : fmt::format("unknown key, ignored (did you mean {}?)", near);
  warnings_.push_back(ConfigNote{pos, std::move(path), std::move(message)});
}

void ConfigNotes::Place(std::string path, SourcePos pos) {
  places_.emplace_back(std::move(path), pos);
}

SourcePos ConfigNotes::Where(std::string_view path) const {
  // The last place wins, as the last of repeated keys is the one decoded.
  for (auto it = places_.rbegin(); it != places_.rend(); ++it) {
    if (it->first == path) return it->second;
  }
  return {};
}

std::string KeyPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

std::string EntryPath(std::string_view list, std::size_t index) {
  return fmt::format("{}[{}]", list, index);
}

std::string ShowText(std::string_view value) {
  std::string out = "\"";
  for (char c : ToValidUtf8(value)) {
    // Unsigned, because where char is signed the bytes from 0x80 up would compare below 0x20 and
    // be escaped as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edit distance (insert, delete, replace, swap of neighbours), letter case ignored.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Neighbours swapped count as one edit: "naem" against "name" gives 1, where two
      // replacements would give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view NearestName(std::string_view name, std::initializer_list<std::string_view> known) {
  // Long keys are nobody's typing mistake; they also bound the work.
  if (name.size() > 64) return {};
  std::string_view best;
  // With the strict comparison below, 3 admits at most two edits, and on a tie the earlier known
  // name stays.
  std::size_t bestDistance = 3;
  for (std::string_view k : known) {
    const std::size_t dist = distance(name, k);
    // A change of half the word or more is another word, not a slip.
    if (dist < bestDistance && dist * 2 < std::max(name.size(), k.size())) {
      best = k;
      bestDistance = dist;
    }
  }
  return best;
}

}  // namespace skyvane
