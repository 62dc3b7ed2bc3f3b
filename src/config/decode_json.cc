// JSON decoding. The text is first parsed whole into a small tree, so that a text that is not
// well-formed writes nothing; the tree is then applied field by field. A value that does not fit
// its field is remembered as the failure while every other field is still decoded, and an
// optional field whose value did not fit is left present (zero when it was absent).
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/text.h"
#include "config/formats.h"
#include "config/keys.h"

namespace skyvane {
namespace {

enum class Kind { Null, Bool, Number, String, Object, Array };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content or a number's literal text
  std::vector<Member> members;
  std::vector<Value> items;
};

struct Member {
  std::string key;
  Value value;
};

// Values nested deeper than the record's own structure (root object, station list, station
// entry, field value) are kept by kind only, so a deep document costs no deep tree.
constexpr std::size_t kStoredLevels = 4;

// Strings are kept as valid UTF-8: each byte of an invalid sequence becomes U+FFFD.
std::string validUtf8(const char* s, std::size_t n) { return ToValidUtf8(std::string_view(s, n)); }

// SAX handler that builds the tree without recursion.
class TreeBuilder {
 public:
  bool Null() { return leaf(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return leaf(std::move(v));
  }
  // Numbers arrive as raw text (kParseNumbersAsStringsFlag); the typed callbacks are unused.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.kind = Kind::Number;
    v.text.assign(s, n);
    return leaf(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.kind = Kind::String;
    v.text = validUtf8(s, n);
    return leaf(std::move(v));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipped_ == 0) key_ = validUtf8(s, n);
    return true;
  }
  bool StartObject() { return open(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value& root() { return root_; }

 private:
  Value* add(Value v) {
    if (skipped_ > 0) return &root_;  // inside a container kept by kind only
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.kind == Kind::Object) {
      parent.members.push_back(Member{std::move(key_), std::move(v)});
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  bool leaf(Value v) {
    add(std::move(v));
    return true;
  }

  bool open(Kind kind) {
    if (++depth_ > kMaxDocumentDepth) return false;
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    Value v;
    v.kind = kind;
    Value* placed = add(std::move(v));
    // Pointers stay valid: a parent gets no new child while this one is open.
    if (open_.size() + 1 >= kStoredLevels) {
      skipped_ = 1;
    } else {
      open_.push_back(placed);
    }
    return true;
  }
  bool close() {
    --depth_;
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  int depth_ = 0;
  int skipped_ = 0;
};

template <typename T>
bool parseDecimal(const std::string& s, T& out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if constexpr (std::is_unsigned_v<T>) {
    if (first != last && *first == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(first, last, out, 10);
  return ec == std::errc() && ptr == last;
}

// Applies the tree; the first misfit is kept as the failure, decoding goes on.
class Applier {
 public:
  void config(const Value& v, ConfigDraft& c) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::Object) return misfit("top level");
    for (const auto& m : v.members) {
      const std::string& k = m.key;
      if (match(k, "api_key")) {
        text(m.value, c.APIKey);
      } else if (match(k, "stations")) {
        stations(m.value, c.Stations);
      } else if (match(k, "addr")) {
        optText(m.value, c.PromAddr);
      } else if (match(k, "port")) {
        port(m.value, c.PromPort);
      } else if (match(k, "intvl")) {
        interval(m.value, c.RefreshInterval);
      } else if (match(k, "tls")) {
        tls(m.value, c.TlsConfig);
      } else if (match(k, "api_key_file")) {
        optText(m.value, c.APIKeyFile);
      } else if (match(k, "start_on_failure")) {
        flag(m.value, c.StartOnFailure);
      } else if (match(k, "respect_rate_limits")) {
        flag(m.value, c.RespectRateLimits);
      } else if (match(k, "web_config_file")) {
        optText(m.value, c.WebConfigFile);
      }
    }
  }

  Result<void> result() const {
    if (failure_.empty()) return Ok();
    return Error{failure_};
  }

 private:
  // The JSON names are all lower case, so an exact match is a byte match and anything else a
  // case-insensitive one.
  static bool match(const std::string& key, std::string_view name) {
    return key == name || detail::FoldEqual(key, name, detail::FoldRules::UpperLower);
  }

  void misfit(std::string_view what) {
    if (failure_.empty()) failure_ = fmt::format("json: cannot decode value into {}", what);
  }

  void text(const Value& v, std::string& out) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::String) return misfit("string");
    out = v.text;
  }
  void optText(const Value& v, std::optional<std::string>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::String) return misfit("string");
    *out = v.text;
  }
  void flag(const Value& v, bool& out) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::Bool) return misfit("bool");
    out = v.boolean;
  }
  void port(const Value& v, std::optional<std::uint16_t>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace(0);
    std::uint16_t p = 0;
    if (v.kind != Kind::Number || !parseDecimal(v.text, p)) return misfit("uint16");
    *out = p;
  }
  void interval(const Value& v, std::optional<std::chrono::nanoseconds>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace(0);
    std::int64_t n = 0;
    if (v.kind != Kind::Number || !parseDecimal(v.text, n)) return misfit("duration");
    *out = std::chrono::nanoseconds(n);
  }
  void tls(const Value& v, std::optional<TlsConfig>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::Object) return misfit("tls block");
    for (const auto& m : v.members) {
      if (match(m.key, "enabled")) {
        flag(m.value, out->Enabled);
      } else if (match(m.key, "cert")) {
        optText(m.value, out->CertPath);
      } else if (match(m.key, "key")) {
        optText(m.value, out->KeyPath);
      } else if (match(m.key, "ca")) {
        optText(m.value, out->CaPath);
      }
    }
  }
  void station(const Value& v, std::optional<Station>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::Object) return misfit("station");
    for (const auto& m : v.members) {
      if (match(m.key, "sta_id")) {
        text(m.value, out->ID);
      } else if (match(m.key, "name")) {
        optText(m.value, out->Name);
      }
    }
  }
  // A list is decoded over the entries it already holds, as a repeated key does.
  void stations(const Value& v, std::optional<std::vector<std::optional<Station>>>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (v.kind != Kind::Array) return misfit("station list");
    std::vector<std::optional<Station>> list;
    if (out) list = std::move(*out);
    list.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) station(v.items[i], list[i]);
    out = std::move(list);
  }

  std::string failure_;
};

}  // namespace

Result<void> DecodeJson(std::string_view text, ConfigDraft& target) {
  TreeBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  if (parsed.IsError()) {
    return Error{fmt::format("json: syntax error {} at offset {}", static_cast<int>(parsed.Code()),
                             parsed.Offset())};
  }
  // A NUL byte ends RapidJSON's input early; the rest of the text must not be ignored.
  if (stream.Tell() != text.size()) {
    return Error{fmt::format("json: invalid character at offset {}", stream.Tell())};
  }
  Applier applier;
  applier.config(builder.root(), target);
  return applier.result();
}

}  // namespace skyvane
