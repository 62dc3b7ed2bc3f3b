// TOML decoding with toml++ (header-only, without exceptions). Keys match exactly, failing that in
// any letter case. A text that is not valid TOML writes nothing; otherwise the keys found are
// applied until the first value that does not fit.
#include <cstdlib>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// toml++ 3.3 asserts on some invalid input in a debug build, and with clang turns those checks
// into optimiser assumptions in a release build; neither may happen on a configuration file. Its
// "unreachable" places are reachable too (see safeForParser): they abort rather than run into
// undefined behaviour, and the screening below keeps input away from them.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#undef TOML_UNREACHABLE
#define TOML_UNREACHABLE std::abort()
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/duration.h"
#include "config/formats.h"
#include "config/keys.h"
#include "config/limits.h"
#include "config/notes.h"

namespace skyvane {
namespace {

// toml++ 3.3.0 reaches __builtin_unreachable in its non-ASCII whitespace test for these code
// points (U+00A1..U+0499 and U+FB26..U+FEFE). Same arithmetic as that test.
bool tripsWhitespaceTest(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const auto index = (static_cast<std::uint64_t>(c) - 0xA0u) / 0x3FAu;
  if (((std::uint64_t{1} << index) & 0x7FFFFFFFFFFFF75Eull) != 0) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return index != 5 && index != 7;
}

// The code point at s[i] and its length; an invalid sequence reads as one byte.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b0 & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0xFFFD;
    c = (c << 6) | (b & 0x3Fu);
  }
  len = n;
  return c;
}

// Screens the text before toml++ sees it. Outside strings and comments TOML has no non-ASCII
// character; toml++ however runs its whitespace test over every character it meets there, and
// over a bare value up to its end even past quotes (`x = 0"..."`), as well as inside a multi-line
// basic string after a backslash. Text that would reach the faulty test is refused as invalid.
bool safeForParser(std::string_view s) {
  std::size_t i = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  bool keyMode = true;      // a key is expected; else a value
  std::vector<char> nests;  // open arrays '[' and inline tables '{' inside values

  // Skips the string that starts at s[i]; false when a faulty code point is met.
  auto skipString = [&]() {
    const char quote = s[i];
    const bool multi = at(i + 1) == quote && at(i + 2) == quote;
    i += multi ? 3 : 1;
    while (i < s.size()) {
      const char ch = s[i];
      if (multi && ch == quote && at(i + 1) == quote && at(i + 2) == quote) {
        while (at(i) == quote) ++i;
        return true;
      }
      if (!multi && (ch == quote || ch == '\n')) {
        ++i;
        return true;
      }
      if (ch == '\\' && quote == '"') {
        std::size_t j = i + 1;
        if (j >= s.size()) return true;
        std::size_t len = 0;
        const char32_t c = codePointAt(s, j, len);
        if (multi && tripsWhitespaceTest(c)) return false;
        if (multi && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
          while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
          if (j < s.size() && tripsWhitespaceTest(codePointAt(s, j, len))) return false;
          i = j;
        } else {
          i = j + len;
        }
        continue;
      }
      ++i;
    }
    return true;
  };

  while (i < s.size()) {
    const char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
    } else if (ch == '\n') {
      if (nests.empty()) keyMode = true;
      ++i;
    } else if (ch == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (ch == '"' || ch == '\'') {
      if (!skipString()) return false;
    } else if (!ascii(ch)) {
      return false;
    } else if (keyMode) {
      if (ch == '=') keyMode = false;
      ++i;
    } else if (ch == '[' || ch == '{') {
      nests.push_back(ch);
      keyMode = ch == '{';
      ++i;
    } else if (ch == ']' || ch == '}') {
      if (!nests.empty()) nests.pop_back();
      ++i;
    } else if (ch == ',') {
      keyMode = !nests.empty() && nests.back() == '{';
      ++i;
    } else {
      // A bare value (number, date, boolean...) runs to the next value terminator.
      while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' ||
            c == '#') {
          break;
        }
        if (!ascii(c)) return false;
        ++i;
      }
    }
  }
  return true;
}

enum class Match { None, Folded, Exact };

Match matchKey(std::string_view key, std::string_view name) {
  if (key == name) return Match::Exact;
  return detail::FoldEqual(key, name, detail::FoldRules::Simple) ? Match::Folded : Match::None;
}

SourcePos posOf(const toml::source_region& where) {
  return {static_cast<int>(where.begin.line), static_cast<int>(where.begin.column)};
}

bool matchesAny(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (matchKey(key, n) != Match::None) return true;
  }
  return false;
}

class Decoder {
 public:
  explicit Decoder(ConfigNotes* notes) : notes_(notes) {}

  Result<void> config(const toml::table& root, ConfigDraft& c) {
    notice(root, "",
           {"APIKey", "Station", "Address", "Port", "Interval", "TLS", "APIKeyFile",
            "StartOnFailure", "RespectRateLimits", "WebConfigFile"});
    // Keys matching only in another letter case go first, so an exact key wins over them.
    for (Match pass : {Match::Folded, Match::Exact}) {
      for (auto&& [key, node] : root) {
        const std::string_view k = key.str();
        Result<void> r = Ok();
        if (matchKey(k, "APIKey") == pass) {
          r = text(node, "APIKey", c.APIKey);
        } else if (matchKey(k, "Station") == pass) {
          r = stations(node, c.Stations);
        } else if (matchKey(k, "Address") == pass) {
          std::string addr;
          r = text(node, "Address", addr);
          if (r) c.PromAddr = std::move(addr);
        } else if (matchKey(k, "Port") == pass) {
          r = port(node, c.PromPort);
        } else if (matchKey(k, "Interval") == pass) {
          r = interval(node, c.RefreshInterval);
        } else if (matchKey(k, "TLS") == pass) {
          r = tls(node, c.TlsConfig);
        } else if (matchKey(k, "APIKeyFile") == pass) {
          r = optText(node, "APIKeyFile", c.APIKeyFile);
        } else if (matchKey(k, "StartOnFailure") == pass) {
          r = flag(node, "StartOnFailure", c.StartOnFailure);
        } else if (matchKey(k, "RespectRateLimits") == pass) {
          r = flag(node, "RespectRateLimits", c.RespectRateLimits);
        } else if (matchKey(k, "WebConfigFile") == pass) {
          r = optText(node, "WebConfigFile", c.WebConfigFile);
        }
        if (!r) return r;
      }
    }
    return Ok();
  }

 private:
  // Only for the check's notes: where each key stands, and the keys nothing takes.
  void notice(const toml::table& t, std::string_view parent,
              std::initializer_list<std::string_view> known) {
    if (notes_ == nullptr) return;
    for (auto&& [key, node] : t) {
      const std::string_view k = key.str();
      if (matchesAny(k, known)) {
        notes_->Place(KeyPath(parent, k), posOf(key.source()));
      } else {
        notes_->Unknown(posOf(key.source()), KeyPath(parent, k), k, known);
      }
    }
  }

  static std::string shown(const toml::node& node, std::string_view path) {
    if (node.is_table()) return "a table";
    if (node.is_array()) return "a list";
    if (path == "APIKey") return "the value";  // never the key itself
    if (const auto* v = node.as_string()) return ShowText(v->get());
    if (const auto* v = node.as_integer()) return fmt::format("{}", v->get());
    if (const auto* v = node.as_floating_point()) return fmt::format("{}", v->get());
    if (const auto* v = node.as_boolean()) return v->get() ? "true" : "false";
    return "a date or time";
  }

  Error misfit(std::string_view what, const toml::node& node, std::string_view path,
               std::string_view expected) const {
    const auto& where = node.source().begin;
    if (notes_ != nullptr) {
      notes_->Fail(posOf(node.source()), std::string(path),
                   fmt::format("{} is not {}", shown(node, path), expected));
    }
    return Error{fmt::format("toml: line {}: cannot decode value into {}", where.line, what)};
  }

  Result<void> text(const toml::node& node, std::string_view path, std::string& out) const {
    const auto* v = node.as_string();
    if (v == nullptr) return misfit("string", node, path, "a string");
    out = v->get();
    return Ok();
  }
  Result<void> optText(const toml::node& node, std::string_view path,
                       std::optional<std::string>& out) const {
    std::string s;
    if (auto r = text(node, path, s); !r) return r;
    out = std::move(s);
    return Ok();
  }
  Result<void> flag(const toml::node& node, std::string_view path, bool& out) const {
    const auto* b = node.as_boolean();
    if (b == nullptr) return misfit("bool", node, path, "true or false");
    out = b->get();
    return Ok();
  }
  Result<void> port(const toml::node& node, std::optional<std::uint16_t>& out) const {
    const auto* v = node.as_integer();
    if (v == nullptr || v->get() < 0 || v->get() > 65535) {
      return misfit("uint16", node, "Port", "a port number (an integer from 0 to 65535)");
    }
    out = static_cast<std::uint16_t>(v->get());
    return Ok();
  }
  // A duration text, or an integer count of nanoseconds.
  Result<void> interval(const toml::node& node,
                        std::optional<std::chrono::nanoseconds>& out) const {
    if (const auto* n = node.as_integer()) {
      out = std::chrono::nanoseconds(n->get());
      return Ok();
    }
    const auto* s = node.as_string();
    constexpr std::string_view kDuration = "a duration (use \"10s\", \"1m30s\")";
    if (s == nullptr) return misfit("duration", node, "Interval", kDuration);
    auto d = ParseDuration(s->get());
    if (!d) return misfit("duration", node, "Interval", kDuration);
    out = *d;
    return Ok();
  }
  Result<void> tls(const toml::node& node, std::optional<TlsConfig>& out) {
    const auto* t = node.as_table();
    if (t == nullptr) return misfit("tls block", node, "TLS", "a table");
    notice(*t, "TLS", {"Enabled", "Certificate", "Key", "CA"});
    TlsConfig block;  // the block is replaced as a whole
    for (Match pass : {Match::Folded, Match::Exact}) {
      for (auto&& [key, value] : *t) {
        const std::string_view k = key.str();
        Result<void> r = Ok();
        if (matchKey(k, "Enabled") == pass) {
          r = flag(value, "TLS.Enabled", block.Enabled);
        } else if (matchKey(k, "Certificate") == pass) {
          r = optText(value, "TLS.Certificate", block.CertPath);
        } else if (matchKey(k, "Key") == pass) {
          r = optText(value, "TLS.Key", block.KeyPath);
        } else if (matchKey(k, "CA") == pass) {
          r = optText(value, "TLS.CA", block.CaPath);
        }
        if (!r) return r;
      }
    }
    out = std::move(block);
    return Ok();
  }
  Result<void> station(const toml::node& node, const std::string& entry, Station& out) {
    const auto* t = node.as_table();
    if (t == nullptr) return misfit("station", node, entry, "a table");
    notice(*t, entry, {"StationID", "Name"});
    for (Match pass : {Match::Folded, Match::Exact}) {
      for (auto&& [key, value] : *t) {
        const std::string_view k = key.str();
        Result<void> r = Ok();
        if (matchKey(k, "StationID") == pass) {
          r = text(value, notes_ ? KeyPath(entry, "StationID") : std::string(), out.ID);
        } else if (matchKey(k, "Name") == pass) {
          r = optText(value, notes_ ? KeyPath(entry, "Name") : std::string(), out.Name);
        }
        if (!r) return r;
      }
    }
    return Ok();
  }
  // Entries already held are decoded over when the list is long enough, else the list is new.
  Result<void> stations(const toml::node& node,
                        std::optional<std::vector<std::optional<Station>>>& out) {
    const auto* a = node.as_array();
    if (a == nullptr) return misfit("station list", node, "Station", "a list of tables");
    std::vector<std::optional<Station>> list;
    if (out && out->size() >= a->size()) list = std::move(*out);
    list.resize(a->size());
    out = std::move(list);
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::optional<Station>& entry = (*out)[i];
      if (!entry) entry.emplace();
      std::string path;
      if (notes_ != nullptr) {
        path = EntryPath("Station", i);
        notes_->Place(path, posOf((*a)[i].source()));
      }
      if (auto r = station((*a)[i], path, *entry); !r) return r;
    }
    return Ok();
  }

  ConfigNotes* notes_;
};

}  // namespace

Result<void> DecodeToml(std::string_view text, ConfigDraft& target, ConfigNotes* notes) {
  if (!safeForParser(text)) {
    if (notes != nullptr) notes->Fail({}, "", "not valid TOML: a character outside a string");
    return Error{"toml: unexpected character outside a string"};
  }
  // toml++ recurses once per table level: deep keys must never reach it.
  if (auto within = CheckTomlLimits(text); !within) {
    if (notes != nullptr) notes->Fail({}, "", within.error().message);
    return within;
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& err = parsed.error();
    if (notes != nullptr) {
      notes->Fail(posOf(err.source()), "", fmt::format("not valid TOML: {}", err.description()));
    }
    return Error{fmt::format("toml: line {}: {}", err.source().begin.line, err.description())};
  }
  Decoder decoder(notes);
  return decoder.config(parsed.table(), target);
}

}  // namespace skyvane
