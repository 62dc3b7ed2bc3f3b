// YAML decoding (first document only). Keys match exactly. Every top-level field whose value fits
// is set and the attempt fails if any did not; a field that did not fit keeps what it held. The
// TLS block is decoded on a copy of the earlier block and the station list is built anew, so a
// misfit inside either leaves that field untouched.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/duration.h"
#include "config/formats.h"
#include "config/notes.h"

namespace skyvane {
namespace {

// True when the text holds no document: only blanks, comments, directives and document markers.
bool holdsNoDocument(std::string_view text) {
  // A byte order mark would otherwise count as content on the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    // On the last line eol is npos, which makes substr take the rest; text then becomes empty and
    // ends the loop.
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '%') continue;
    if (line.substr(0, 3) == "---" || line.substr(0, 3) == "...") {
      // A marker may be followed by a comment if a blank separates them. "--- # x" holds nothing,
      // but in "---#x" no blank was removed, so rest is still three shorter than line and it
      // counts as content.
      std::string_view rest = line.substr(3);
      while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
      if (rest.empty() || (rest.front() == '#' && rest.size() != line.size() - 3)) continue;
    }
    // The first line with anything else settles it; the lines after it are not looked at.
    return false;
  }
  return true;
}

enum class ScalarKind { Null, Bool, Int, Float, Str };

// Underscores pass in any position, so "1_000" is accepted and so is "_" alone; isInt() checks the
// first character of a decimal number for that reason.
bool isDigits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c) && c != '_') return false;
  }
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool bin(char c) { return c == '0' || c == '1'; }

// Sorts by form alone and sets no limit on size; intValue() finds out whether the number fits.
bool isInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // The size test asks for something after the prefix: "0x" falls through to the decimal check and
  // fails there on the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return isDigits(s.substr(2), hex);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    return isDigits(s.substr(2), oct);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    return isDigits(s.substr(2), bin);
  // "_1" is a text, not a number. isDigits() has refused the empty string by the time front() is
  // called.
  return isDigits(s, dec) && s.front() != '_';
}

// A decimal floating-point text: digits with an optional fraction and exponent.
bool isDecimalFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." does not.
  std::size_t digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent needs a digit of its own: "1e5" is a number, "1e" and "1e+" are texts.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < s.size() && dec(s[i])) ++i;
    if (i == start) return false;
  }
  // Anything left over makes it a text, as in "1.2.3". A whole number such as "80" passes too,
  // which portValue() uses for quoted ports.
  return i == s.size();
}

bool isSpecialFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
}

ScalarKind kindOf(const YAML::Node& n) {
  // Null is tested first because such a node has no scalar text to look at.
  if (n.IsNull()) return ScalarKind::Null;
  // yaml-cpp gives a plain scalar the tag "?". A quoted "true" is therefore a text, and flag()
  // refuses it.
  if (n.Tag() != "?") return ScalarKind::Str;  // quoted or explicitly tagged
  const std::string& s = n.Scalar();
  // Just these six spellings are booleans; yes, no, on and off are texts.
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarKind::Bool;
  }
  // Tested before the float form, which accepts whole numbers as well.
  if (isInt(s)) return ScalarKind::Int;
  if (isDecimalFloat(s) || isSpecialFloat(s)) return ScalarKind::Float;
  return ScalarKind::Str;
}

// The value of a plain integer text, when it fits 64 bits.
bool intValue(std::string s, long long& out) {
  // strtoull does not know underscores: "1_000" becomes "1000". The parameter is a copy, so the
  // node keeps its text.
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  bool neg = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) neg = s[0] == '-', i = 1;
  int base = 10;
  // A leading zero without a letter does not change the base: "010" is 10, while "0o10" is 8.
  if (s.size() > i + 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str() + i, &end, base);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  // The same limit holds for both signs, so the negation below cannot overflow.
  if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  out = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

// Expects a text that kindOf() has found to be a float. strtod does not read the YAML forms ".inf"
// and ".nan", so the letter after the point tells them apart here.
double floatValue(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) neg = v[0] == '-', v.remove_prefix(1);
  if (!v.empty() && v[0] == '.' && v.size() > 1 && (v[1] == 'i' || v[1] == 'I')) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (!v.empty() && v[0] == '.' && v.size() > 1 && (v[1] == 'n' || v[1] == 'N'))
    return std::nan("");
  return std::strtod(s.c_str(), nullptr);
}

// A port from a number of any form or from a text holding a decimal number; a fraction is
// dropped. Fails outside 0..65535.
bool portValue(const YAML::Node& n, ScalarKind kind, std::uint16_t& out) {
  double f = 0;
  if (kind == ScalarKind::Int) {
    long long v = 0;
    // Each integer form works: 0x2382 is port 9090.
    if (!intValue(n.Scalar(), v) || v < 0 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  }
  if (kind == ScalarKind::Float) {
    f = floatValue(n.Scalar());
  } else if (kind == ScalarKind::Str && isDecimalFloat(n.Scalar())) {
    // A quoted "9100" ends up here. A quoted "0x2382" does not, as it is no decimal number.
    f = std::strtod(n.Scalar().c_str(), nullptr);
  } else {
    return false;
  }
  // The bound is 65536 because the fraction is dropped afterwards: 65535.9 gives 65535, while -0.5
  // is refused. The test must come before the cast, which is undefined for a value out of range.
  if (!(f >= 0 && f < 65536)) return false;  // NaN fails too
  out = static_cast<std::uint16_t>(f);
  return true;
}

// yaml-cpp counts lines and columns from 0, positions here from 1. A null mark gives the default
// position.
SourcePos posOf(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {mark.line + 1, mark.column + 1};
}

// The key that repeats an earlier one in a mapping that is decoded into a record, if any.
const YAML::Node* repeatedKey(const YAML::Node& map, YAML::Node& found) {
  // Keys are compared by their text, so port and "port" are the same key. Keys that are not
  // scalars are passed over, as the decoder does.
  std::set<std::string> seen;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    if (!seen.insert(kv.first.Scalar()).second) {
      // Copied to the caller's node, because kv ends with the loop and the returned pointer must
      // stay usable.
      found = kv.first;
      return &found;
    }
  }
  return nullptr;
}

// Goes on after a misfit, so one run can note several. The first one is kept in failure_; config()
// ignores what the field methods return, and result() turns failure_ into the outcome once
// config() is done.
class Decoder {
 public:
  explicit Decoder(ConfigNotes* notes) : notes_(notes) {}

  void config(const YAML::Node& root, ConfigDraft& c) {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      const YAML::Node v = kv.second;
      place(kv.first, "");
      if (k == "api_key") {
        text(v, "api_key", c.APIKey);
      } else if (k == "stations") {
        stations(v, c.Stations);
      } else if (k == "addr") {
        optText(v, "addr", c.PromAddr);
      } else if (k == "port") {
        port(v, c.PromPort);
      } else if (k == "interval") {
        interval(v, c.RefreshInterval);
      } else if (k == "tls") {
        tls(v, c.TlsConfig);
      } else if (k == "api_key_file") {
        optText(v, "api_key_file", c.APIKeyFile);
      } else if (k == "start_on_failure") {
        flag(v, "start_on_failure", c.StartOnFailure);
      } else if (k == "respect_rate_limits") {
        flag(v, "respect_rate_limits", c.RespectRateLimits);
      } else if (k == "web_config_file") {
        optText(v, "web_config_file", c.WebConfigFile);
      } else {
        // An unknown key is noted but does not make the decoding fail.
        unknown(kv.first, "",
                {"api_key", "stations", "addr", "port", "interval", "tls", "api_key_file",
                 "start_on_failure", "respect_rate_limits", "web_config_file"});
      }
    }
  }

  Result<void> result() const {
    if (failure_.empty()) return Ok();
    return Error{failure_};
  }

 private:
  // Only for the check's notes; the service's load takes none.
  void place(const YAML::Node& key, std::string_view parent) {
    if (notes_ != nullptr) notes_->Place(KeyPath(parent, key.Scalar()), posOf(key.Mark()));
  }
  void unknown(const YAML::Node& key, std::string_view parent,
               std::initializer_list<std::string_view> known) {
    if (notes_ != nullptr) {
      notes_->Unknown(posOf(key.Mark()), KeyPath(parent, key.Scalar()), key.Scalar(), known);
    }
  }
  static std::string shown(const YAML::Node& v, std::string_view path) {
    if (v.IsMap()) return "a mapping";
    if (v.IsSequence()) return "a list";
    if (path == "api_key") return "the value";  // never the key itself
    if (!v.IsScalar()) return "the value";
    // A text goes through ShowText; numbers, booleans and nulls are shown as written.
    const ScalarKind kind = kindOf(v);
    if (kind == ScalarKind::Str) return ShowText(v.Scalar());
    return v.Scalar();
  }

  // Keeps the first failure for the returned error but notes each one. It returns false so that a
  // caller can report and fail in one statement.
  bool misfit(const YAML::Node& v, std::string_view path, std::string_view what,
              std::string_view expected) {
    if (failure_.empty()) failure_ = fmt::format("yaml: cannot decode value into {}", what);
    if (notes_ != nullptr) {
      notes_->Fail(posOf(v.Mark()), std::string(path),
                   fmt::format("{} is not {}", shown(v, path), expected));
    }
    return false;
  }

  // Scalars of any kind are taken as their text.
  bool text(const YAML::Node& v, std::string_view path, std::string& out) {
    // Null leaves a plain field as it was, while an optional one is cleared: "api_key:" without a
    // value keeps the earlier key, "addr:" removes the earlier address.
    if (v.IsNull()) return true;
    if (!v.IsScalar()) return misfit(v, path, "string", "a text");
    out = v.Scalar();
    return true;
  }
  bool optText(const YAML::Node& v, std::string_view path, std::optional<std::string>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    if (!v.IsScalar()) return misfit(v, path, "string", "a text");
    out = v.Scalar();
    return true;
  }
  bool flag(const YAML::Node& v, std::string_view path, bool& out) {
    if (v.IsNull()) return true;
    if (!v.IsScalar() || kindOf(v) != ScalarKind::Bool) {
      return misfit(v, path, "bool", "true or false");
    }
    // The first letter is enough, since kindOf() has admitted no other words than true and false.
    out = v.Scalar()[0] == 't' || v.Scalar()[0] == 'T';
    return true;
  }
  bool port(const YAML::Node& v, std::optional<std::uint16_t>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    // Filled aside, so a refused value leaves the field alone. kindOf() is reached for scalars
    // only.
    std::uint16_t p = 0;
    if (!v.IsScalar() || !portValue(v, kindOf(v), p)) {
      return misfit(v, "port", "uint16", "a port number (0 to 65535)");
    }
    out = p;
    return true;
  }
  // Only a duration text: a number has no unit and is refused.
  bool interval(const YAML::Node& v, std::optional<std::chrono::nanoseconds>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    // "interval: 10" is an integer and stops here; "10s" is a text and goes on to ParseDuration.
    if (!v.IsScalar() || kindOf(v) != ScalarKind::Str) {
      return misfit(v, "interval", "duration", "a duration (use 10s, 1m30s; a number has no unit)");
    }
    auto d = ParseDuration(v.Scalar());
    if (!d) return misfit(v, "interval", "duration", "a duration (use 10s, 1m30s)");
    out = *d;
    return true;
  }
  bool tls(const YAML::Node& v, std::optional<TlsConfig>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    if (!v.IsMap()) return misfit(v, "tls", "tls block", "a mapping");
    // Keys that are not mentioned keep their earlier values: with a certificate already held, a
    // block with just "enabled: true" keeps it.
    TlsConfig block = out ? *out : TlsConfig{};
    bool ok = true;
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      place(kv.first, "tls");
      if (k == "enabled") {
        // The call stands before "&& ok" so that it runs even after an earlier misfit. The other
        // way round, later keys would be skipped and their misfits not noted.
        ok = flag(kv.second, "tls.enabled", block.Enabled) && ok;
      } else if (k == "cert") {
        ok = optText(kv.second, "tls.cert", block.CertPath) && ok;
      } else if (k == "key") {
        ok = optText(kv.second, "tls.key", block.KeyPath) && ok;
      } else if (k == "ca") {
        ok = optText(kv.second, "tls.ca", block.CaPath) && ok;
      } else {
        unknown(kv.first, "tls", {"enabled", "cert", "key", "ca"});
      }
    }
    if (ok) out = std::move(block);
    return ok;
  }
  // Fills a Station that stations() has just made, so a key that is left out keeps that type's
  // default and nothing comes from an earlier list.
  bool station(const YAML::Node& v, const std::string& entry, Station& out) {
    if (!v.IsMap()) return misfit(v, entry, "station", "a mapping");
    bool ok = true;
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      place(kv.first, entry);
      if (k == "station_id") {
        // The path is used for notes alone, so it is not built without them.
        ok = text(kv.second, notes_ ? KeyPath(entry, k) : std::string(), out.ID) && ok;
      } else if (k == "name") {
        ok = optText(kv.second, notes_ ? KeyPath(entry, k) : std::string(), out.Name) && ok;
      } else {
        unknown(kv.first, entry, {"station_id", "name"});
      }
    }
    return ok;
  }
  bool stations(const YAML::Node& v, std::optional<std::vector<std::optional<Station>>>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    if (!v.IsSequence()) return misfit(v, "stations", "station list", "a list");
    std::vector<std::optional<Station>> list;
    bool ok = true;
    std::size_t index = 0;
    for (const auto& item : v) {
      std::string entry;
      if (notes_ != nullptr) {
        entry = EntryPath("stations", index);
        notes_->Place(entry, posOf(item.Mark()));
      }
      // Counts null and refused items too, so the index in a note is the item's place in the
      // document.
      ++index;
      if (item.IsNull()) {
        list.emplace_back();  // an item without value: a null entry
        continue;
      }
      Station s;
      // A refused item is left out and the loop goes on, so that later items are checked as well;
      // the list is then dropped as a whole.
      if (station(item, entry, s)) {
        list.emplace_back(std::move(s));
      } else {
        ok = false;
      }
    }
    // An empty sequence gets here and sets an empty list, while a null value above leaves the
    // field unset.
    if (ok) out = std::move(list);
    return ok;
  }

  ConfigNotes* notes_;
  std::string failure_;
};

}  // namespace

Result<void> DecodeYaml(std::string_view text, ConfigDraft& target, ConfigNotes* notes) {
  // A text without a document succeeds and clears the draft, including what it held before.
  if (holdsNoDocument(text)) {
    target = ConfigDraft{};
    return Ok();
  }
  YAML::Node root;
  // Keeps the repeated key alive for the note after the search has ended.
  YAML::Node found;
  auto repeated = [&](const YAML::Node& map) {
    if (repeatedKey(map, found) == nullptr) return false;
    if (notes != nullptr) notes->Fail(posOf(found.Mark()), found.Scalar(), "repeats a key");
    return true;
  };
  // yaml-cpp reports bad input by throwing; the handlers below turn that into a returned error.
  try {
    root = YAML::Load(std::string(text));
    if (!root.IsMap()) {
      if (notes != nullptr) notes->Fail(posOf(root.Mark()), "", "the top level is not a mapping");
      return Error{"yaml: top level is not a mapping"};
    }
    // Repeated keys are looked for before the decoder runs, so such a text leaves the target
    // untouched.
    if (repeated(root)) return Error{"yaml: repeated mapping key"};
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      // A value of the wrong type is passed over here; the decoder reports it as a misfit.
      if (k == "tls" && kv.second.IsMap() && repeated(kv.second)) {
        return Error{"yaml: repeated mapping key"};
      }
      // The search covers the mappings that are decoded into records: the top level, the TLS block
      // and each station. A repeat inside the value of an unknown key is not looked for.
      if (k == "stations" && kv.second.IsSequence()) {
        const YAML::Node list = kv.second;
        for (const auto& item : list) {
          if (item.IsMap() && repeated(item)) return Error{"yaml: repeated mapping key"};
        }
      }
    }
    Decoder decoder(notes);
    decoder.config(root, target);
    return decoder.result();
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so it has to be caught first. It alone carries
    // a position, which the note uses.
    if (notes != nullptr) notes->Fail(posOf(e.mark), "", fmt::format("not valid YAML: {}", e.msg));
    return Error{fmt::format("yaml: {}", e.what())};
  } catch (const std::exception& e) {
    return Error{fmt::format("yaml: {}", e.what())};
  }
}

}  // namespace skyvane
