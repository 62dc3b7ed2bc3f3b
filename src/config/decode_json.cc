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
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/text.h"
#include "config/formats.h"
#include "config/keys.h"
#include "config/notes.h"

namespace skyvane {
namespace {

enum class Kind { Null, Bool, Number, String, Object, Array };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;        // a string's content or a number's literal text
  std::size_t offset = 0;  // where the value starts in the document
  std::vector<Member> members;
  std::vector<Value> items;
};

struct Member {
  std::string key;
  std::size_t keyOffset = 0;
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
  TreeBuilder(std::string_view text, const rapidjson::MemoryStream& stream)
      : text_(text), stream_(stream) {}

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
    keyOffset_ = tokenStart();
    end_ = stream_.Tell();
    if (skipped_ == 0) key_ = validUtf8(s, n);
    return true;
  }
  bool StartObject() { return open(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value& root() { return root_; }

 private:
  // A token starts after the separators that follow the end of the one before it. Scalars and
  // keys arrive once read; a container's start and end arrive with the stream on its bracket.
  std::size_t tokenStart() const {
    std::size_t i = end_;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' ||
                                text_[i] == '\r' || text_[i] == ',' || text_[i] == ':')) {
      ++i;
    }
    return i;
  }

  Value* add(Value v) {
    if (skipped_ > 0) return &root_;  // inside a container kept by kind only
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.kind == Kind::Object) {
      parent.members.push_back(Member{std::move(key_), keyOffset_, std::move(v)});
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  bool leaf(Value v) {
    v.offset = tokenStart();
    end_ = stream_.Tell();
    add(std::move(v));
    return true;
  }

  bool open(Kind kind) {
    if (++depth_ > kMaxDocumentDepth) return false;
    const std::size_t start = stream_.Tell();
    end_ = start + 1;
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    Value v;
    v.kind = kind;
    v.offset = start;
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
    end_ = stream_.Tell() + 1;
    --depth_;
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  std::size_t end_ = 0;
  std::size_t keyOffset_ = 0;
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
  Applier(std::string_view text, ConfigNotes* notes) : text_(text), notes_(notes) {}

  void config(const Value& v, ConfigDraft& c) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::Object) return misfit(v, "", "top level", "an object");
    for (const auto& m : v.members) {
      const std::string& k = m.key;
      const std::string path = placed(m, "");
      if (match(k, "api_key")) {
        text(m.value, "api_key", c.APIKey);
      } else if (match(k, "stations")) {
        stations(m.value, c.Stations);
      } else if (match(k, "addr")) {
        optText(m.value, path, c.PromAddr);
      } else if (match(k, "port")) {
        port(m.value, c.PromPort);
      } else if (match(k, "intvl")) {
        interval(m.value, c.RefreshInterval);
      } else if (match(k, "tls")) {
        tls(m.value, c.TlsConfig);
      } else if (match(k, "api_key_file")) {
        optText(m.value, path, c.APIKeyFile);
      } else if (match(k, "start_on_failure")) {
        flag(m.value, path, c.StartOnFailure);
      } else if (match(k, "respect_rate_limits")) {
        flag(m.value, path, c.RespectRateLimits);
      } else if (match(k, "web_config_file")) {
        optText(m.value, path, c.WebConfigFile);
      } else {
        unknown(m, "",
                {"api_key", "stations", "addr", "port", "intvl", "tls", "api_key_file",
                 "start_on_failure", "respect_rate_limits", "web_config_file"});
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

  // The names below are only for the check's notes; the service's load takes none.
  std::string placed(const Member& m, std::string_view parent) {
    if (notes_ == nullptr) return {};
    std::string path = KeyPath(parent, m.key);
    notes_->Place(path, PosAt(text_, m.keyOffset));
    return path;
  }
  void unknown(const Member& m, std::string_view parent,
               std::initializer_list<std::string_view> known) {
    if (notes_ != nullptr) {
      notes_->Unknown(PosAt(text_, m.keyOffset), KeyPath(parent, m.key), m.key, known);
    }
  }
  static std::string shown(const Value& v, std::string_view path) {
    if (path == "api_key" && v.kind == Kind::String) return "a string";  // never the key itself
    switch (v.kind) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return v.boolean ? "true" : "false";
      case Kind::Number:
        return path == "api_key" ? "a number" : v.text;
      case Kind::String:
        return ShowText(v.text);
      case Kind::Object:
        return "an object";
      case Kind::Array:
        return "a list";
    }
    return {};
  }

  void misfit(const Value& v, std::string_view path, std::string_view what,
              std::string_view expected) {
    if (failure_.empty()) failure_ = fmt::format("json: cannot decode value into {}", what);
    if (notes_ != nullptr) {
      notes_->Fail(PosAt(text_, v.offset), std::string(path),
                   fmt::format("{} is not {}", shown(v, path), expected));
    }
  }

  void text(const Value& v, std::string_view path, std::string& out) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::String) return misfit(v, path, "string", "a string");
    out = v.text;
  }
  void optText(const Value& v, std::string_view path, std::optional<std::string>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::String) return misfit(v, path, "string", "a string");
    *out = v.text;
  }
  void flag(const Value& v, std::string_view path, bool& out) {
    if (v.kind == Kind::Null) return;
    if (v.kind != Kind::Bool) return misfit(v, path, "bool", "true or false");
    out = v.boolean;
  }
  void port(const Value& v, std::optional<std::uint16_t>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace(0);
    std::uint16_t p = 0;
    if (v.kind != Kind::Number || !parseDecimal(v.text, p)) {
      return misfit(v, "port", "uint16", "a port number (an integer from 0 to 65535)");
    }
    *out = p;
  }
  void interval(const Value& v, std::optional<std::chrono::nanoseconds>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace(0);
    std::int64_t n = 0;
    if (v.kind != Kind::Number || !parseDecimal(v.text, n)) {
      return misfit(v, "intvl", "duration", "an integer count of nanoseconds (15000000000 is 15s)");
    }
    *out = std::chrono::nanoseconds(n);
  }
  void tls(const Value& v, std::optional<TlsConfig>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::Object) return misfit(v, "tls", "tls block", "an object");
    for (const auto& m : v.members) {
      const std::string path = placed(m, "tls");
      if (match(m.key, "enabled")) {
        flag(m.value, path, out->Enabled);
      } else if (match(m.key, "cert")) {
        optText(m.value, path, out->CertPath);
      } else if (match(m.key, "key")) {
        optText(m.value, path, out->KeyPath);
      } else if (match(m.key, "ca")) {
        optText(m.value, path, out->CaPath);
      } else {
        unknown(m, "tls", {"enabled", "cert", "key", "ca"});
      }
    }
  }
  void station(const Value& v, std::string_view entry, std::optional<Station>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    if (v.kind != Kind::Object) return misfit(v, entry, "station", "an object");
    const std::string parent(entry);
    for (const auto& m : v.members) {
      const std::string path = placed(m, parent);
      if (match(m.key, "sta_id")) {
        text(m.value, path, out->ID);
      } else if (match(m.key, "name")) {
        optText(m.value, path, out->Name);
      } else {
        unknown(m, parent, {"sta_id", "name"});
      }
    }
  }
  // A list is decoded over the entries it already holds, as a repeated key does.
  void stations(const Value& v, std::optional<std::vector<std::optional<Station>>>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return;
    }
    if (v.kind != Kind::Array) return misfit(v, "stations", "station list", "a list");
    std::vector<std::optional<Station>> list;
    if (out) list = std::move(*out);
    list.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      std::string entry;
      if (notes_ != nullptr) {
        entry = EntryPath("stations", i);
        notes_->Place(entry, PosAt(text_, v.items[i].offset));
      }
      station(v.items[i], entry, list[i]);
    }
    out = std::move(list);
  }

  std::string_view text_;
  ConfigNotes* notes_;
  std::string failure_;
};

}  // namespace

Result<void> DecodeJson(std::string_view text, ConfigDraft& target, ConfigNotes* notes) {
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder(text, stream);
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  if (parsed.IsError()) {
    if (notes != nullptr) {
      // RapidJSON's texts read "Missing a name for object member."; the check's lines do not
      // start with a capital or end with a full stop.
      std::string what = rapidjson::GetParseError_En(parsed.Code());
      if (!what.empty() && what.back() == '.') what.pop_back();
      if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z')
        what[0] = static_cast<char>(what[0] - 'A' + 'a');
      notes->Fail(PosAt(text, parsed.Offset()), "", fmt::format("not well-formed JSON: {}", what));
    }
    return Error{fmt::format("json: syntax error {} at offset {}", static_cast<int>(parsed.Code()),
                             parsed.Offset())};
  }
  // A NUL byte ends RapidJSON's input early; the rest of the text must not be ignored.
  if (stream.Tell() != text.size()) {
    if (notes != nullptr) {
      notes->Fail(PosAt(text, stream.Tell()), "", "not well-formed JSON: a NUL byte");
    }
    return Error{fmt::format("json: invalid character at offset {}", stream.Tell())};
  }
  Applier applier(text, notes);
  applier.config(builder.root(), target);
  return applier.result();
}

}  // namespace skyvane
