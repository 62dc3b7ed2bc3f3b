// The bounds on configuration texts, one counting pass per format. A pass that meets a syntax
// error stops there and reports nothing: refusing malformed text is the decoder's part.
#include "config/limits.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace skyvane {
namespace {

std::string tooDeep() { return fmt::format("{} levels of nesting", kMaxNesting); }
std::string tooMany() { return fmt::format("{} values", kMaxNodes); }
Error exceeded(std::string_view format, std::string_view where, const std::string& what) {
  return Error{
      fmt::format("{}: {}{}over the limit of {}", format, where, where.empty() ? "" : ": ", what)};
}

// Depth and value count, shared by the event-driven passes.
struct Tally {
  std::size_t depth = 0;
  std::size_t nodes = 0;
  std::string over;  // the bound that was passed, once one was

  bool value() {
    if (++nodes > kMaxNodes && over.empty()) over = tooMany();
    return over.empty();
  }
  bool open() {
    if (!value()) return false;
    if (++depth > kMaxNesting && over.empty()) over = tooDeep();
    return over.empty();
  }
  void close() {
    if (depth > 0) --depth;
  }
};

class JsonTally : public Tally {
 public:
  bool Null() { return value(); }
  bool Bool(bool) { return value(); }
  bool Int(int) { return value(); }
  bool Uint(unsigned) { return value(); }
  bool Int64(std::int64_t) { return value(); }
  bool Uint64(std::uint64_t) { return value(); }
  bool Double(double) { return value(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(); }
  bool String(const char*, rapidjson::SizeType, bool) { return value(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(), true; }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType) { return close(), true; }
};

// Thrown out of the YAML parser when a bound is passed; caught right around it.
struct YamlOver {};

class YamlTally : public YAML::EventHandler, public Tally {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { check(value()); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { check(value()); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    check(value());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    check(open());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    check(open());
  }
  void OnMapEnd() override { close(); }

 private:
  static void check(bool within) {
    if (!within) throw YamlOver{};
  }
};

class XmlTally : public Tally {
 public:
  explicit XmlTally(XML_Parser parser) : parser_(parser) {}
  static void OnStart(void* self, const XML_Char*, const XML_Char**) {
    auto* t = static_cast<XmlTally*>(self);
    if (!t->open()) XML_StopParser(t->parser_, XML_FALSE);
  }
  static void OnEnd(void* self, const XML_Char*) {
    auto* t = static_cast<XmlTally*>(self);
    t->close();
    if (t->depth == 0) XML_StopParser(t->parser_, XML_FALSE);  // the decoder reads no further
  }
  // The decoder refuses entity declarations; the count stops before any could be expanded.
  static void OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    XML_StopParser(static_cast<XmlTally*>(self)->parser_, XML_FALSE);
  }

 private:
  XML_Parser parser_;
};

// The TOML count: parts of every key and table header, the table depth they and the nested
// arrays and inline tables add up to, and values. It follows the text as the parser would,
// closely enough that no text within these counts can drive the parser's recursion deep.
class TomlTally {
 public:
  explicit TomlTally(std::string_view s) : s_(s) {}

  Result<void> run() {
    while (i_ < s_.size() && over_.empty()) step();
    if (over_.empty()) return Ok();
    std::size_t line = 1 + static_cast<std::size_t>(std::count(
                               s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(at_), '\n'));
    return exceeded("toml", fmt::format("line {}", line), over_);
  }

 private:
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void skipString() {
    const char quote = s_[i_];
    const bool multi = at(i_ + 1) == quote && at(i_ + 2) == quote;
    i_ += multi ? 3 : 1;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (multi && ch == quote && at(i_ + 1) == quote && at(i_ + 2) == quote) {
        while (at(i_) == quote) ++i_;
        return;
      }
      if (!multi && (ch == quote || ch == '\n')) {
        ++i_;
        return;
      }
      i_ += (ch == '\\' && quote == '"') ? 2 : 1;
    }
  }

  void fail(std::string what) {
    if (over_.empty()) {
      over_ = std::move(what);
      at_ = std::min(i_, s_.size());
    }
  }
  void value() {
    if (++nodes_ > kMaxNodes) fail(tooMany());
  }
  // A key or header of `parts` parts ends; every part may be a table of its own.
  std::size_t endKey(std::size_t base) {
    const std::size_t parts = dots_ + 1;
    dots_ = 0;
    if (parts > kMaxKeyParts) fail(fmt::format("{} parts in one key", kMaxKeyParts));
    for (std::size_t k = 0; k < parts && over_.empty(); ++k) value();
    if (base + parts > kMaxNesting) fail(tooDeep());
    return base + parts;
  }
  std::size_t base() const { return nests_.empty() ? tableDepth_ : nests_.back().depth; }

  void header() {
    const bool array = at(i_ + 1) == '[';
    i_ += array ? 2 : 1;
    dots_ = 0;
    while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
      if (s_[i_] == '"' || s_[i_] == '\'') {
        skipString();
        continue;
      }
      if (s_[i_] == '.') ++dots_;
      ++i_;
    }
    tableDepth_ = endKey(0);
    while (at(i_) == ']') ++i_;
  }

  void open(char kind) {
    value();
    const std::size_t depth = valueDepth_ + 1;
    if (depth > kMaxNesting) fail(tooDeep());
    nests_.push_back({kind, depth});
    valueDepth_ = depth;
    keyMode_ = kind == '{';
    dots_ = 0;
  }
  void close() {
    if (!nests_.empty()) nests_.pop_back();
    valueDepth_ = base();
    keyMode_ = false;
  }

  void step() {
    const char ch = s_[i_];
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i_;
    } else if (ch == '\n') {
      if (nests_.empty()) {
        keyMode_ = true;
        dots_ = 0;
      }
      ++i_;
    } else if (ch == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else if (keyMode_) {
      if (ch == '"' || ch == '\'') {
        skipString();
      } else if (ch == '[' && nests_.empty()) {
        header();
      } else if (ch == '=') {
        valueDepth_ = endKey(base());
        keyMode_ = false;
        ++i_;
      } else if (ch == '}') {
        close();
        ++i_;
      } else {
        if (ch == '.') ++dots_;
        ++i_;
      }
    } else if (ch == '"' || ch == '\'') {
      value();
      skipString();
    } else if (ch == '[' || ch == '{') {
      open(ch);
      ++i_;
    } else if (ch == ']' || ch == '}') {
      close();
      ++i_;
    } else if (ch == ',') {
      if (!nests_.empty() && nests_.back().kind == '{') {
        keyMode_ = true;
        dots_ = 0;
      } else {
        valueDepth_ = base();
      }
      ++i_;
    } else {
      value();
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' ||
            c == '#') {
          break;
        }
        ++i_;
      }
    }
  }

  struct Nest {
    char kind;
    std::size_t depth;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t at_ = 0;
  bool keyMode_ = true;
  std::size_t dots_ = 0;
  std::size_t tableDepth_ = 0;
  std::size_t valueDepth_ = 0;
  std::size_t nodes_ = 0;
  std::vector<Nest> nests_;
  std::string over_;
};

// The YAML library tokenises a whole line before its first event while that line may still turn
// out to be a mapping key, so one line of flow collection is held as tokens, hundreds of bytes
// each, before the event count could stop it. Its entries are counted in the text instead:
// every ',', '[' and '{' inside a flow collection, outside quoted scalars and comments. Outside
// a collection a bracket opens one only where a value may start: at the start of a line, after
// "key:", "-" or "?", or after a tag or an anchor; in a plain scalar such as `x = [1]` it is
// text.
Result<void> yamlFlowTally(std::string_view s) {
  std::size_t depth = 0;
  std::size_t entries = 0;
  char prev = '\n';          // the character before this one
  char lastNonBlank = '\n';  // the last one on this line that was no blank
  char wordFirst = '\n';     // the first one of the last word on this line
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      prev = lastNonBlank = wordFirst = '\n';
      continue;
    }
    if (blank(c)) {
      prev = c;
      continue;
    }
    const bool wordStart = blank(prev);
    if (c == '#' && wordStart) {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      prev = ' ';
      continue;
    }
    const bool inFlowAfterIndicator =
        depth > 0 && (prev == '[' || prev == '{' || prev == ',' || prev == ':');
    if ((c == '"' || c == '\'') && (wordStart || inFlowAfterIndicator)) {
      for (++i; i < s.size(); ++i) {
        if (c == '"' && s[i] == '\\') {
          ++i;
        } else if (s[i] == c) {
          if (c == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;  // '' is a quote inside the scalar
          } else {
            break;
          }
        }
      }
    } else if ((c == '[' || c == '{') &&
               (depth > 0 ||
                (wordStart && (lastNonBlank == '\n' || lastNonBlank == ':' || lastNonBlank == '-' ||
                               lastNonBlank == '?' || wordFirst == '!' || wordFirst == '&')))) {
      ++depth;
      ++entries;
      if (depth > kMaxNesting) return exceeded("yaml", "", tooDeep());
    } else if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
    } else if (depth > 0 && c == ',') {
      ++entries;
    }
    if (entries > kMaxNodes) return exceeded("yaml", "", tooMany());
    if (wordStart) wordFirst = c;
    lastNonBlank = c;
    prev = c;
  }
  return Ok();
}

}  // namespace

Result<void> CheckJsonLimits(std::string_view text) {
  // The decoder's own flags, so that the count ends where its reading ends.
  rapidjson::MemoryStream stream(text.data(), text.size());
  JsonTally tally;
  const auto offset =
      rapidjson::Reader()
          .Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream,
                                                                                         tally)
          .Offset();
  if (tally.over.empty()) return Ok();
  return exceeded("json", fmt::format("offset {}", offset), tally.over);
}

Result<void> CheckYamlLimits(std::string_view text) {
  if (auto flow = yamlFlowTally(text); !flow) return flow;
  YamlTally tally;
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(tally);  // only the first document is decoded
  } catch (const YamlOver&) {
    return exceeded("yaml", "", tally.over);
  } catch (const YAML::DeepRecursion&) {
    // The library's own guard, which counts its recursion rather than levels, may trip first.
    return exceeded("yaml", "", tooDeep());
  } catch (const YAML::Exception&) {
    // Malformed: the decoder says so.
  }
  return Ok();
}

Result<void> CheckXmlLimits(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Ok();
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return Ok();  // the decoder meets the same shortage and reports it
  XmlTally tally(parser);
  XML_SetUserData(parser, &tally);
  XML_SetElementHandler(parser, &XmlTally::OnStart, &XmlTally::OnEnd);
  XML_SetEntityDeclHandler(parser, &XmlTally::OnEntityDecl);
  XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  const auto line = XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  if (tally.over.empty()) return Ok();
  return exceeded("xml", fmt::format("line {}", line), tally.over);
}

Result<void> CheckTomlLimits(std::string_view text) { return TomlTally(text).run(); }

std::string BoundFailureText(std::string text) {
  if (text.size() <= kMaxFailureText) return text;
  // Room for the closing line.
  constexpr std::size_t kKeep = kMaxFailureText - 64;
  const std::size_t cut = text.rfind('\n', kKeep);
  if (cut != std::string::npos && cut > 0) {
    const auto left = static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end(), '\n'));
    text.resize(cut);
    return text + fmt::format("\n[{} more lines left out]", left);
  }
  std::size_t keep = kKeep;
  // Not inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
  const std::size_t left = text.size() - keep;
  text.resize(keep);
  return text + fmt::format(" [{} more bytes left out]", left);
}

}  // namespace skyvane
