// XML decoding with expat. The text is read up to the end of its first element; fields are set in
// document order and the first error stops the attempt, keeping what was already set. Element and
// attribute names match on their local part, whatever their namespace.
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "config/formats.h"
#include "config/notes.h"

namespace skyvane {
namespace {

// Both views point into the name that was split. A name from expat lasts just for the callback, so
// a part that must be kept has to be copied. The parser does no namespace processing, so names
// arrive with their prefix.
struct QName {
  std::string_view space;  // the prefix as written
  std::string_view local;
};

// "p:name" splits into prefix and local part; a name without a usable colon is all local.
QName split(std::string_view name) {
  // The first colon decides: "a:b:c" gives prefix "a" and local part "b:c", while ":x" and "x:"
  // stay whole.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// Attribute numbers: empty means zero; otherwise decimal digits with blanks around allowed.
template <typename T>
bool parseNumber(std::string_view raw, T& out) {
  if (raw.empty()) {
    out = 0;
    return true;
  }
  // Blanks alone are not the empty case above: " " trims to nothing and is refused below.
  std::string_view s = TrimUnicodeSpace(raw);
  // from_chars takes a minus but no plus, so one plus is removed for signed types. "+5" reads as
  // 5, and "+-5" is refused here because the rest would otherwise read as -5. For unsigned types
  // "+80" is left to the next check, which refuses it.
  if (!s.empty() && s.front() == '+' && std::is_signed_v<T>) {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty() || s.front() == '+') return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (s.front() == '-') return false;
  }
  // T sets the range: for a 16-bit port "65536" is an error. "80x" stops before the x and the end
  // test refuses it, but out then already holds 80, so callers convert into a local variable.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Writes out just when a spelling matches, so callers may pass the target field itself. Blanks
// alone match nothing and fail, unlike the empty value, and so do mixed forms such as "tRUE".
bool parseBool(std::string_view raw, bool& out) {
  if (raw.empty()) {
    out = false;
    return true;
  }
  const std::string_view s = TrimUnicodeSpace(raw);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// What an open element means to the reader. An element inside Other, Tls or StationEntry becomes
// Other itself, so a "tls" nested in an unknown element is not taken for the real one.
enum class Context { Root, Stations, StationEntry, Tls, Other };

// Takes expat's callbacks and fills the draft as elements open; end() just closes levels. It owns
// neither the parser nor the text. The text must be the very buffer given to XML_Parse, because
// attributeAt() uses expat's byte offsets as indexes into it.
class Reader {
 public:
  Reader(XML_Parser parser, ConfigDraft& target, std::string_view text, ConfigNotes* notes)
      : parser_(parser), c_(target), text_(text), notes_(notes) {}

  // Expat is a C library and hands back the pointer set with XML_SetUserData, so these static
  // functions cast it to the Reader and pass the event on.
  static void OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Reader*>(self)->start(name, atts);
  }
  static void OnEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  // The encoding named in XML_ParserCreate overrides the declared one, so expat itself would read
  // such a text as UTF-8 without complaint. A declaration that names no encoding gives null and
  // passes.
  static void OnXmlDecl(void* self, const XML_Char*, const XML_Char* encoding, int) {
    // Only UTF-8 is read; a document declaring another encoding is refused.
    if (encoding != nullptr && !EqualsIgnoreCase(encoding, "utf-8")) {
      auto* reader = static_cast<Reader*>(self);
      reader->note("", fmt::format("unsupported encoding {}", encoding), reader->here());
      reader->fail(fmt::format("xml: unsupported encoding {}", encoding));
    }
  }
  // Entity declarations are refused: only the predefined entities and character references are
  // read, and nothing in a DTD may grow the document.
  static void OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    // The handler runs at the declaration itself, so parsing stops before a reference to the
    // entity could be expanded.
    auto* reader = static_cast<Reader*>(self);
    reader->note("", "entity declarations are not supported", reader->here());
    reader->fail("xml: entity declarations are not supported");
  }
  // Expat calls this when a DTD leaves open that the entity is declared somewhere it did not read.
  // In a document without a DTD the same reference is a parse error of its own.
  static void OnSkippedEntity(void* self, const XML_Char* name, int) {
    auto* reader = static_cast<Reader*>(self);
    reader->note("", fmt::format("undefined entity {}", name), reader->here());
    reader->fail(fmt::format("xml: undefined entity {}", name));
  }

  bool done() const { return done_; }
  const std::string& failure() const { return failure_; }

  // After a failure inside a station element that entry is dropped again.
  void dropOpenStation() {
    // start() appends the entry in the same call that pushes StationEntry, so an open station is
    // the last one in the list. With two closed stations and an error inside the third, the first
    // two stay.
    for (Context ctx : stack_) {
      if (ctx == Context::StationEntry && c_.Stations && !c_.Stations->empty()) {
        c_.Stations->pop_back();
        return;
      }
    }
  }

 private:
  // Where the event being handled starts; only for the check's notes.
  SourcePos here() const {
    if (notes_ == nullptr) return {};
    // Expat counts lines from 1 but columns from 0.
    return {static_cast<int>(XML_GetCurrentLineNumber(parser_)),
            static_cast<int>(XML_GetCurrentColumnNumber(parser_)) + 1};
  }
  // Where the attribute `name` stands in the start tag being handled.
  SourcePos attributeAt(std::string_view name) const {
    if (notes_ == nullptr) return {};
    // The whole text goes to expat in one call, so this offset is also an index into text_. The
    // byte count is zero for an event that comes from inside an entity; the tag cannot be cut out
    // then.
    const XML_Index start = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    if (start < 0 || count <= 0) return here();
    const std::string_view tag =
        text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
    for (std::size_t at = tag.find(name); at != std::string_view::npos;
         at = tag.find(name, at + 1)) {
      // A hit counts when a blank or a colon stands before it and, past any blanks, an equals sign
      // after it. Looking for "key" thus passes over "keyPath=".
      const char before = at == 0 ? '<' : tag[at - 1];
      std::size_t after = at + name.size();
      while (after < tag.size() && (tag[after] == ' ' || tag[after] == '\t' || tag[after] == '\n' ||
                                    tag[after] == '\r')) {
        ++after;
      }
      const bool startsName =
          before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == ':';
      if (startsName && after < tag.size() && tag[after] == '=') {
        std::size_t begin = at;
        while (begin > 0 && tag[begin - 1] != ' ' && tag[begin - 1] != '\t' &&
               tag[begin - 1] != '\n' && tag[begin - 1] != '\r') {
          --begin;  // back over a prefix
        }
        // begin is an offset within the tag; adding start turns it into one within the whole text,
        // which PosAt is given.
        return PosAt(text_, static_cast<std::size_t>(start) + begin);
      }
    }
    return here();
  }

 public:
  // A note alone does not end the parse: callers follow it with fail(), which sets the error that
  // DecodeXml returns.
  void note(std::string key, std::string message, SourcePos pos) {
    if (notes_ != nullptr) notes_->Fail(pos, std::move(key), std::move(message));
  }
  void place(std::string path, SourcePos pos) {
    if (notes_ != nullptr) notes_->Place(std::move(path), pos);
  }
  void unknown(SourcePos pos, std::string_view parent, std::string_view name,
               std::initializer_list<std::string_view> known) {
    if (notes_ != nullptr) notes_->Unknown(pos, KeyPath(parent, name), name, known);
  }
  // Unknown attributes of an element, and where its known ones stand.
  void attributes(const XML_Char** atts, std::string_view parent,
                  std::initializer_list<std::string_view> known) {
    if (notes_ == nullptr) return;
    // Expat passes names and values in turn, closed by a null pointer, hence the step of two.
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      const std::string_view full = a[0];
      // A namespace declaration is not a setting; without this test "xmlns:x" would be noted as an
      // unknown attribute "x".
      if (full == "xmlns" || full.substr(0, 6) == "xmlns:") continue;
      const std::string_view local = split(full).local;
      const SourcePos pos = attributeAt(full);
      if (std::find(known.begin(), known.end(), local) != known.end()) {
        place(KeyPath(parent, local), pos);
      } else {
        unknown(pos, parent, local, known);
      }
    }
  }

 private:
  // The first message is kept. Expat may still deliver a callback after the stop, such as the end
  // of an empty element, which is why start() and end() look at failure_ first.
  void fail(std::string message) {
    if (failure_.empty()) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  std::string resolve(std::string_view prefix) const {
    if (prefix == "xmlns") return std::string(prefix);
    if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
    // Searched from the back, so the latest binding of a prefix hides earlier ones. The empty
    // prefix finds the default namespace, if one was declared.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix == prefix) return it->uri;
    }
    return std::string(prefix);  // an unbound prefix stays as written
  }

  void start(const XML_Char* rawName, const XML_Char** atts) {
    if (!failure_.empty() || done_) return;
    const std::size_t depth = stack_.size();
    // An element's declarations apply to its own name too, so they are recorded before resolve()
    // is called. A root c:config with xmlns:c="urn:a" gets the namespace "urn:a"; without that
    // attribute it gets "c".
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      const std::string_view an = a[0];
      if (an == "xmlns") bindings_.push_back({depth, "", a[1]});
      if (an.substr(0, 6) == "xmlns:" && an.size() > 6) {
        bindings_.push_back({depth, std::string(an.substr(6)), a[1]});
      }
    }
    const QName name = split(rawName);
    if (depth == 0) {
      if (name.local != "config") {
        note("", fmt::format("the root element is <{}>, not <config>", name.local), here());
        return fail(fmt::format("xml: expected element type <config> but have <{}>", name.local));
      }
      c_.XMLName = skyvane::XMLName{resolve(name.space), std::string(name.local)};
      stack_.push_back(Context::Root);
      // Places are recorded before values are converted, so the notes know where each attribute
      // stands even if a value is then refused.
      attributes(atts, "",
                 {"key", "addr", "port", "intvl", "apiKeyFile", "startOnFailure",
                  "respectRateLimits", "webConfigFile"});
      rootAttributes(atts);
      return;
    }
    const Context parent = stack_.back();
    if (parent == Context::Root && name.local == "tls") {
      place("tls", here());
      attributes(atts, "tls", {"enabled", "certPath", "keyPath", "caPath"});
      stack_.push_back(Context::Tls);
      if (!c_.TlsConfig) c_.TlsConfig.emplace();  // a repeated element reads into the same block
      tlsAttributes(atts);
    } else if (parent == Context::Root && name.local == "stations") {
      // Opening this element creates no list: without a station inside, c_.Stations stays as it
      // was.
      place("stations", here());
      stack_.push_back(Context::Stations);
    } else if (parent == Context::Stations && name.local == "station") {
      stack_.push_back(Context::StationEntry);
      // New entries go after those the target already holds. The size before the append is
      // therefore the new entry's index: with two entries held, this one is index 2.
      if (!c_.Stations) c_.Stations.emplace();
      if (notes_ != nullptr) {
        const std::string entry = EntryPath("stations", c_.Stations->size());
        place(entry, here());
        attributes(atts, entry, {"id", "name"});
      }
      // The inner emplace makes the entry hold a Station rather than null. The reference is good
      // until the list grows again, so it is not kept past this call.
      Station& s = c_.Stations->emplace_back().emplace();
      for (const XML_Char** a = atts; *a != nullptr; a += 2) {
        const std::string_view local = split(a[0]).local;
        if (local == "id") s.ID = a[1];
        if (local == "name") s.Name = a[1];
      }
    } else {
      // Unknown elements are noted under the root and under stations, and passed over in silence
      // deeper down. They still take a level on the stack, because end() pops one for each
      // element.
      if (parent == Context::Root) unknown(here(), "", name.local, {"tls", "stations"});
      if (parent == Context::Stations) unknown(here(), "stations", name.local, {"station"});
      stack_.push_back(Context::Other);
    }
  }

  void rootAttributes(const XML_Char** atts) {
    for (const XML_Char** a = atts; *a != nullptr && failure_.empty(); a += 2) {
      const std::string_view local = split(a[0]).local;
      const std::string_view value = a[1];
      if (local == "key") {
        c_.APIKey = value;
      } else if (local == "addr") {
        c_.PromAddr = value;
      } else if (local == "webConfigFile") {
        c_.WebConfigFile = value;
      } else if (local == "port") {
        // The field is present even when its value then fails to convert.
        if (!c_.PromPort) c_.PromPort.emplace(0);
        // Converted aside so that a refused value does not reach the field. With port="80x", an
        // unset field ends as 0 and one that held 9100 keeps it.
        std::uint16_t p = 0;
        if (!parseNumber(value, p)) {
          note("port", fmt::format("{} is not a port number (0 to 65535)", ShowText(value)),
               attributeAt(a[0]));
          return fail(fmt::format("xml: bad port \"{}\"", value));
        }
        c_.PromPort = p;
      } else if (local == "intvl") {
        if (!c_.RefreshInterval) c_.RefreshInterval.emplace(0);
        std::int64_t n = 0;
        // The unit is fixed, so "15s" is refused. A minus sign is accepted, and the empty value
        // gives zero.
        if (!parseNumber(value, n)) {
          note("intvl",
               fmt::format("{} is not an integer count of nanoseconds (15000000000 is 15s)",
                           ShowText(value)),
               attributeAt(a[0]));
          return fail(fmt::format("xml: bad intvl \"{}\"", value));
        }
        c_.RefreshInterval = std::chrono::nanoseconds(n);
      } else if (local == "apiKeyFile") {
        c_.APIKeyFile = value;
      } else if (local == "startOnFailure") {
        if (!parseBool(value, c_.StartOnFailure)) {
          note("startOnFailure", fmt::format("{} is not true or false", ShowText(value)),
               attributeAt(a[0]));
          return fail(fmt::format("xml: bad startOnFailure \"{}\"", value));
        }
      } else if (local == "respectRateLimits") {
        if (!parseBool(value, c_.RespectRateLimits)) {
          note("respectRateLimits", fmt::format("{} is not true or false", ShowText(value)),
               attributeAt(a[0]));
          return fail(fmt::format("xml: bad respectRateLimits \"{}\"", value));
        }
      }
    }
  }

  void tlsAttributes(const XML_Char** atts) {
    // Needs the block that start() has just made sure of. An attribute that is left out keeps what
    // the block held.
    TlsConfig& t = *c_.TlsConfig;
    for (const XML_Char** a = atts; *a != nullptr && failure_.empty(); a += 2) {
      const std::string_view local = split(a[0]).local;
      const std::string_view value = a[1];
      if (local == "enabled") {
        if (!parseBool(value, t.Enabled)) {
          note("tls.enabled", fmt::format("{} is not true or false", ShowText(value)),
               attributeAt(a[0]));
          return fail(fmt::format("xml: bad enabled \"{}\"", value));
        }
      } else if (local == "certPath") {
        t.CertPath = value;
      } else if (local == "keyPath") {
        t.KeyPath = value;
      } else if (local == "caPath") {
        t.CaPath = value;
      }
    }
  }

  void end() {
    // After a failure the stack must stay as it is, since dropOpenStation() reads from it whether
    // a station was open.
    if (!failure_.empty() || done_) return;
    // Popped first, so that the stack size equals the depth of the closed element. Closing one at
    // depth 1 leaves size 1: its own bindings go and those of the root, at depth 0, stay.
    stack_.pop_back();
    while (!bindings_.empty() && bindings_.back().depth >= stack_.size()) bindings_.pop_back();
    if (stack_.empty()) {
      done_ = true;  // what follows the root element is not read
      // This makes XML_Parse report an error although nothing went wrong, so DecodeXml has to ask
      // done() before it looks at the status.
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  // depth is that of the declaring element. Bindings are added as elements open, so the deepest
  // are at the back, where end() removes them.
  struct Binding {
    std::size_t depth;
    std::string prefix;
    std::string uri;
  };

  XML_Parser parser_;
  ConfigDraft& c_;
  std::string_view text_;
  ConfigNotes* notes_;
  std::vector<Context> stack_;
  std::vector<Binding> bindings_;
  bool done_ = false;
  std::string failure_;
};

}  // namespace

Result<void> DecodeXml(std::string_view text, ConfigDraft& target, ConfigNotes* notes) {
  // XML_Parse takes the length as an int, so a longer text could not be passed in one call.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error{"xml: document too large"};
  }
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return Error{"xml: out of memory"};
  Reader reader(parser, target, text, notes);
  XML_SetUserData(parser, &reader);
  // No handler is set for character data, so text between the tags is ignored.
  XML_SetElementHandler(parser, &Reader::OnStart, &Reader::OnEnd);
  XML_SetXmlDeclHandler(parser, &Reader::OnXmlDecl);
  XML_SetEntityDeclHandler(parser, &Reader::OnEntityDecl);
  XML_SetSkippedEntityHandler(parser, &Reader::OnSkippedEntity);
  // The final flag makes expat report a text that breaks off before the root element is closed.
  const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  std::string failure;
  // The order matters: a stop asked for by a handler also gives an error status. The reader's own
  // message is therefore taken before expat's, which would just say that parsing was aborted.
  if (!reader.done()) {
    if (!reader.failure().empty()) {
      failure = reader.failure();
    } else if (status != XML_STATUS_OK) {
      if (notes != nullptr) {
        notes->Fail(
            {static_cast<int>(XML_GetCurrentLineNumber(parser)),
             static_cast<int>(XML_GetCurrentColumnNumber(parser)) + 1},
            "", fmt::format("not well-formed XML: {}", XML_ErrorString(XML_GetErrorCode(parser))));
      }
      failure = fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser)),
                            XML_GetCurrentLineNumber(parser));
    } else {
      if (notes != nullptr) notes->Fail(PosAt(text, text.size()), "", "no element found");
      failure = "xml: no element found";
    }
    // Runs after each kind of failure above and changes nothing unless a station was still open.
    reader.dropOpenStation();
  }
  // The position and error queries above need the parser, so it is freed after them; failure is a
  // string of its own and outlives it.
  XML_ParserFree(parser);
  if (!failure.empty()) return Error{std::move(failure)};
  return Ok();
}

}  // namespace skyvane
