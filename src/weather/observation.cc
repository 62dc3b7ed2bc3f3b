/*
 * Decodes a weather answer, given as JSON or XML, into a CurrentObservation. Two shared tables map
 * member names to struct fields. Each decoder is driven by parser events and keeps a stack with
 * one frame per open container or element, whose target pointer says where nested values go. JSON
 * events come from rapidjson to JsonHandler, XML events from expat to three callbacks that share
 * an XmlState. Both write into the caller's object while they read, so after an error it may hold
 * part of the data. Unknown names are skipped with all they contain.
 */
#include "weather/observation.h"

#include <expat.h>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
// After reader.h, so that its internal headers keep the path the sanitizer ignore list names.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include "common/text.h"

namespace skyvane::weather {

namespace {

// Limits the frames open at once, skipped ones included: the 512th container or element still
// opens, the 513th fails.
constexpr std::size_t kMaxDepth = 512;

// ---- field tables ----------------------------------------------------------------------------

using UnitsField = double UnitsDependentSchema::*;
using ObsField =
    std::variant<double ObservationSchema::*, std::int64_t ObservationSchema::*,
                 std::string ObservationSchema::*, UnitsDependentSchema ObservationSchema::*>;

// The two spellings share a row so that both decoders fill the same field.
struct UnitsKey {
  std::string_view json, xml;
  UnitsField field;
};
// The type held in field decides how a value is read. A new member type needs its own branch in
// both std::visit calls below, because their final else takes whatever is left as a units object.
struct ObsKey {
  std::string_view json, xml;
  ObsField field;
};

// In declared order: a case-insensitive match takes the first field that fits.
constexpr UnitsKey kUnitsKeys[] = {
    {"dewpt", "Dewpt", &UnitsDependentSchema::Dewpt},
    {"elev", "Elev", &UnitsDependentSchema::Elev},
    {"heatIndex", "HeatIndex", &UnitsDependentSchema::HeatIndex},
    {"precipRate", "PrecipRate", &UnitsDependentSchema::PrecipRate},
    {"precipTotal", "PrecipTotal", &UnitsDependentSchema::PrecipTotal},
    {"pressure", "Pressure", &UnitsDependentSchema::Pressure},
    {"temp", "Temp", &UnitsDependentSchema::Temp},
    {"windChill", "WindChill", &UnitsDependentSchema::WindChill},
    {"windGust", "WindGust", &UnitsDependentSchema::WindGust},
    {"windSpeed", "WindSpeed", &UnitsDependentSchema::WindSpeed},
};

const ObsKey kObsKeys[] = {
    {"country", "Country", &ObservationSchema::Country},
    {"epoch", "Epoch", &ObservationSchema::Epoch},
    {"humidity", "Humidity", &ObservationSchema::Humidity},
    {"imperial", "Imperial", &ObservationSchema::Imperial},
    {"lat", "Lat", &ObservationSchema::Lat},
    {"lon", "Lon", &ObservationSchema::Lon},
    {"metric", "Metric", &ObservationSchema::Metric},
    {"neighborhood", "Neighborhood", &ObservationSchema::Neighborhood},
    {"obsTimeLocal", "ObsTimeLocal", &ObservationSchema::ObsTimeLocal},
    {"obsTimeUtc", "ObsTimeUtc", &ObservationSchema::ObsTimeUtc},
    {"realtimeFrequency", "RealtimeFrequency", &ObservationSchema::RealtimeFrequency},
    {"softwareType", "SoftwareType", &ObservationSchema::SoftwareType},
    {"solarRadiation", "SolarRadiation", &ObservationSchema::SolarRadiation},
    {"stationID", "StationID", &ObservationSchema::StationID},
    {"uk_hybrid", "UkHybrid", &ObservationSchema::UkHybrid},
    {"uv", "Uv", &ObservationSchema::Uv},
    {"winddir", "Winddir", &ObservationSchema::Winddir},
};

// Exact match first, then the first field whose key matches without regard to case.
template <typename Key, std::size_t N>
const Key* FindJsonKey(const Key (&keys)[N], std::string_view name) {
  for (const auto& k : keys) {
    if (k.json == name) return &k;
  }
  // A body with both "temp" and "Temp" therefore fills one field twice, and the later member wins.
  for (const auto& k : keys) {
    if (EqualsIgnoreCase(k.json, name)) return &k;
  }
  return nullptr;
}

// XML names must match exactly: Temp is found, while temp is not and its element is skipped.
template <typename Key, std::size_t N>
const Key* FindXmlName(const Key (&keys)[N], std::string_view name) {
  for (const auto& k : keys) {
    if (k.xml == name) return &k;
  }
  return nullptr;
}

// ---- number texts ----------------------------------------------------------------------------

Result<double> ParseFloat(std::string_view text, std::string_view field) {
  std::string_view t = text;
  // from_chars accepts a leading minus but no plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports overflow and underflow alike and leaves v unchanged, so strtod tells them
  // apart: 1e-400 gives 0 and is returned, 1e400 gives infinity and falls through to the error.
  if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
    // Underflow reads as zero or a denormal; only overflow is refused.
    const std::string copy(t);
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isinf(v)) return v;
  } else if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) {
    return v;
  }
  // Leftover text ends here too: for "12a" from_chars stops before the a, so end is not the end of
  // the text.
  return Error{fmt::format("{}: cannot read \"{}\" as a float", field, text)};
}

Result<std::int64_t> ParseInt(std::string_view text, std::string_view field) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // 9223372036854775807 is the largest value taken; one more is out of range and is refused, not
  // clamped.
  if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return v;
  return Error{fmt::format("{}: cannot read \"{}\" as a 64-bit integer", field, text)};
}

// ---- JSON ------------------------------------------------------------------------------------

// Where the next JSON value goes.
struct Slot {
  // The handler casts ptr back to a type by looking at kind alone, so the two must be set
  // together. Skip, the default, carries no pointer.
  enum Kind { Skip, Float, Int, String, Units, Obs, ObsList, Current } kind = Skip;
  void* ptr = nullptr;
  std::string_view name;
};

// One open JSON container. As in Slot, kind alone tells what target points at; index serves
// ObsArray and pending serves the object kinds.
struct Frame {
  enum Kind { SkipContainer, CurrentObject, ObsObject, UnitsObject, ObsArray } kind;
  void* target;
  std::size_t index = 0;  // next element of an array
  Slot pending;           // the member whose key was just read
};

std::string_view KindName(Slot::Kind k) {
  switch (k) {
    case Slot::Float:
      return "a float";
    case Slot::Int:
      return "a 64-bit integer";
    case Slot::String:
      return "a string";
    case Slot::Units:
    case Slot::Obs:
    case Slot::Current:
      return "an object";
    case Slot::ObsList:
      return "an array";
    case Slot::Skip:
      break;
  }
  return "a value";
}

// Turns reader events into writes. A key stores a slot in the top frame, and the next value takes
// it. For {"observations":[{"metric":{"temp":21.5}}]} the frames are CurrentObject, ObsArray,
// ObsObject and UnitsObject; the key temp then sets a Float slot pointing at Metric.Temp, and
// RawNumber writes 21.5 there.
class JsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonHandler> {
 public:
  explicit JsonHandler(CurrentObservation& target) : root_(target) {}

  const std::string& Problem() const { return problem_; }

  bool Null() {
    // Every value event takes exactly one slot, even if it ignores the value, since taking it
    // clears the pending member or advances the array index. A null array element thus still
    // counts as an element.
    const Slot s = TakeSlot();
    if (s.kind == Slot::ObsList) static_cast<std::vector<ObservationSchema>*>(s.ptr)->clear();
    return true;  // every other field keeps its value
  }
  // No field is a bool, so one is accepted only where values are skipped.
  bool Bool(bool) { return Scalar("bool"); }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    const Slot s = TakeSlot();
    if (s.kind == Slot::Skip) return true;
    if (s.kind != Slot::String) return Mismatch(s, "string");
    static_cast<std::string*>(s.ptr)->assign(str, len);
    return true;
  }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view text(str, len);
    const Slot s = TakeSlot();
    switch (s.kind) {
      case Slot::Skip:
        return true;
      case Slot::Float: {
        auto v = ParseFloat(text, s.name);
        if (!v) return Fail(v.error().message);
        *static_cast<double*>(s.ptr) = *v;
        return true;
      }
      case Slot::Int: {
        // The spelling decides, not the value: 1.0 and 1e3 are refused for an integer field
        // although both are whole.
        if (text.find_first_of(".eE") != std::string_view::npos) {
          return Fail(fmt::format("{}: number {} is not an integer", s.name, text));
        }
        auto v = ParseInt(text, s.name);
        // The reader has already checked the number's syntax and the test above has turned away
        // fractions and exponents, so range is the only reason left for ParseInt to fail.
        if (!v) return Fail(fmt::format("{}: number {} overflows a 64-bit integer", s.name, text));
        *static_cast<std::int64_t*>(s.ptr) = *v;
        return true;
      }
      default:
        return Mismatch(s, fmt::format("number {}", text));
    }
  }
  bool StartObject() {
    const Slot s = TakeSlot();
    switch (s.kind) {
      case Slot::Skip:
        return Push({Frame::SkipContainer, nullptr, 0, {}});
      case Slot::Current:
        return Push({Frame::CurrentObject, s.ptr, 0, {}});
      case Slot::Obs:
        return Push({Frame::ObsObject, s.ptr, 0, {}});
      case Slot::Units:
        return Push({Frame::UnitsObject, s.ptr, 0, {}});
      default:
        return Mismatch(s, "object");
    }
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    Frame& f = stack_.back();
    const std::string_view name(str, len);
    // An unknown key leaves this Skip slot in place, so its value is read and dropped, whatever
    // its shape.
    f.pending = Slot{};
    switch (f.kind) {
      case Frame::CurrentObject:
        if (name == "observations" || EqualsIgnoreCase(name, "observations")) {
          auto* cur = static_cast<CurrentObservation*>(f.target);
          f.pending = {Slot::ObsList, &cur->Observations, "observations"};
        }
        break;
      case Frame::ObsObject:
        if (const ObsKey* k = FindJsonKey(kObsKeys, name)) {
          auto* obs = static_cast<ObservationSchema*>(f.target);
          f.pending = std::visit(
              [&](auto member) -> Slot {
                using M = decltype(obs->*member);
                // obs->*member is an lvalue, so decltype yields a reference type; comparing with
                // plain double would never match.
                if constexpr (std::is_same_v<M, double&>) {
                  return {Slot::Float, &(obs->*member), k->json};
                } else if constexpr (std::is_same_v<M, std::int64_t&>) {
                  return {Slot::Int, &(obs->*member), k->json};
                } else if constexpr (std::is_same_v<M, std::string&>) {
                  return {Slot::String, &(obs->*member), k->json};
                } else {
                  return {Slot::Units, &(obs->*member), k->json};
                }
              },
              k->field);
        }
        break;
      case Frame::UnitsObject:
        if (const UnitsKey* k = FindJsonKey(kUnitsKeys, name)) {
          auto* units = static_cast<UnitsDependentSchema*>(f.target);
          f.pending = {Slot::Float, &(units->*(k->field)), k->json};
        }
        break;
      default:
        break;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // Each start event that succeeds pushes one frame, so the back of the stack is the container
    // being closed.
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    const Slot s = TakeSlot();
    if (s.kind == Slot::Skip) return Push({Frame::SkipContainer, nullptr, 0, {}});
    if (s.kind != Slot::ObsList) return Mismatch(s, "array");
    return Push({Frame::ObsArray, s.ptr, 0, {}});
  }
  bool EndArray(rapidjson::SizeType) {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.kind == Frame::ObsArray) {
      // Cuts off elements left from an earlier array: if the list held three and this array has
      // one, element 0 is updated and the other two go. An empty array empties the list.
      static_cast<std::vector<ObservationSchema>*>(f.target)->resize(f.index);
    }
    return true;
  }

 private:
  Slot TakeSlot() {
    // With no container open this is the top-level value. Only an object or null fits it; other
    // values end in Mismatch under the name "answer".
    if (stack_.empty()) return {Slot::Current, &root_, "answer"};
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::SkipContainer:
        return {};
      case Frame::ObsArray: {
        // Growing the list can move its elements, but no frame points at an earlier one any more,
        // since its object has been closed by then.
        auto* list = static_cast<std::vector<ObservationSchema>*>(f.target);
        // A later value decodes into the element already there, as members replace members.
        if (f.index >= list->size()) list->emplace_back();
        return {Slot::Obs, &(*list)[f.index++], "observations"};
      }
      default: {
        const Slot s = f.pending;
        f.pending = Slot{};
        return s;
      }
    }
  }
  bool Push(Frame f) {
    if (stack_.size() >= kMaxDepth) return Fail("nesting too deep");
    stack_.push_back(f);
    return true;
  }
  bool Scalar(std::string_view what) {
    const Slot s = TakeSlot();
    if (s.kind == Slot::Skip) return true;
    return Mismatch(s, what);
  }
  bool Mismatch(const Slot& s, std::string_view what) {
    return Fail(fmt::format("{}: cannot decode {} into {}", s.name, what, KindName(s.kind)));
  }
  // A false return makes rapidjson stop with a termination error. DecodeObservationJson then finds
  // problem_ filled and reports it in place of the reader's own message.
  bool Fail(std::string message) {
    problem_ = std::move(message);
    return false;
  }

  CurrentObservation& root_;
  std::vector<Frame> stack_;
  std::string problem_;
};

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- XML -------------------------------------------------------------------------------------

struct XmlFrame {
  // Text marks a leaf whose characters are gathered until its end tag and then converted as
  // textKind says; in the other kinds characters are ignored.
  enum Kind { Skip, Current, Obs, Units, Text };
  XmlFrame(Kind k, void* t, Slot::Kind tk = Slot::Skip, std::string_view n = {})
      : kind(k), target(t), textKind(tk), name(n) {}
  Kind kind;
  void* target;
  Slot::Kind textKind;  // for Text: what the collected text fills
  std::string_view name;
  std::string text;
};

// Reaches the callbacks as expat's user data pointer, so it must stay at one address while the
// parser runs.
struct XmlState {
  XML_Parser parser = nullptr;
  CurrentObservation* root = nullptr;
  std::vector<XmlFrame> stack;
  std::string problem;
  bool done = false;

  void Fail(std::string message) {
    // Keeps the first failure, as expat may still deliver some callbacks after XML_StopParser.
    if (problem.empty()) problem = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL XmlStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& st = *static_cast<XmlState*>(data);
  if (st.stack.size() >= kMaxDepth) return st.Fail("nesting too deep");
  const std::string_view n(name);
  // The root element is accepted whatever its name.
  if (st.stack.empty()) {
    st.stack.emplace_back(XmlFrame::Current, st.root);
    return;
  }
  // Refers into the stack's storage, so it must not be used after the push at the end, which can
  // move the frames.
  XmlFrame& top = st.stack.back();
  XmlFrame next{XmlFrame::Skip, nullptr};
  switch (top.kind) {
    case XmlFrame::Current:
      if (n == "Observations") {
        auto* cur = static_cast<CurrentObservation*>(top.target);
        // Adds an entry after those already in the list, whereas the JSON decoder starts again at
        // the first element.
        next = {XmlFrame::Obs, &cur->Observations.emplace_back()};
      }
      break;
    case XmlFrame::Obs:
      if (const ObsKey* k = FindXmlName(kObsKeys, n)) {
        auto* obs = static_cast<ObservationSchema*>(top.target);
        next = std::visit(
            [&](auto member) -> XmlFrame {
              using M = decltype(obs->*member);
              if constexpr (std::is_same_v<M, double&>) {
                return {XmlFrame::Text, &(obs->*member), Slot::Float, k->xml};
              } else if constexpr (std::is_same_v<M, std::int64_t&>) {
                return {XmlFrame::Text, &(obs->*member), Slot::Int, k->xml};
              } else if constexpr (std::is_same_v<M, std::string&>) {
                return {XmlFrame::Text, &(obs->*member), Slot::String, k->xml};
              } else {
                return {XmlFrame::Units, &(obs->*member)};
              }
            },
            k->field);
      }
      break;
    case XmlFrame::Units:
      if (const UnitsKey* k = FindXmlName(kUnitsKeys, n)) {
        auto* units = static_cast<UnitsDependentSchema*>(top.target);
        next = {XmlFrame::Text, &(units->*(k->field)), Slot::Float, k->xml};
      }
      break;
    default:
      break;
  }
  // Unknown elements get a frame too, so that XmlEnd can pop one per end tag.
  st.stack.push_back(std::move(next));
}

void XMLCALL XmlEnd(void* data, const XML_Char*) {
  auto& st = *static_cast<XmlState*>(data);
  // Taken out before the pop, because text and trimmed below are views into f.text.
  XmlFrame f = std::move(st.stack.back());
  st.stack.pop_back();
  if (f.kind == XmlFrame::Text) {
    const std::string_view text = f.text;
    const std::string_view trimmed = TrimUnicodeSpace(text);
    switch (f.textKind) {
      case Slot::String:
        *static_cast<std::string*>(f.target) = f.text;
        break;
      case Slot::Float: {
        // An element without text sets zero, but one holding only blanks fails, since trimmed is
        // then empty and ParseFloat refuses it. String fields keep their blanks.
        if (text.empty()) {
          *static_cast<double*>(f.target) = 0;
          break;
        }
        auto v = ParseFloat(trimmed, f.name);
        if (!v) return st.Fail(v.error().message);
        *static_cast<double*>(f.target) = *v;
        break;
      }
      case Slot::Int: {
        // As for floats; blanks around the digits are dropped, so " 42 " reads as 42.
        if (text.empty()) {
          *static_cast<std::int64_t*>(f.target) = 0;
          break;
        }
        auto v = ParseInt(trimmed, f.name);
        if (!v) return st.Fail(v.error().message);
        *static_cast<std::int64_t*>(f.target) = *v;
        break;
      }
      default:
        break;
    }
  }
  if (st.stack.empty()) {
    // Only the first element is read; whatever follows it is not looked at.
    st.done = true;
    // Stopping makes XML_Parse return an error status; done tells the caller that this one is the
    // normal end.
    XML_StopParser(st.parser, XML_FALSE);
  }
}

void XMLCALL XmlText(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<XmlState*>(data);
  // expat may split one run of text over several calls, so pieces are appended. Text inside a
  // child element goes to the child's Skip frame: "1", a child holding "2", then "3" collects
  // "13".
  if (!st.stack.empty() && st.stack.back().kind == XmlFrame::Text) {
    st.stack.back().text.append(s, static_cast<std::size_t>(len));
  }
}

}  // namespace

Result<void> DecodeObservationJson(std::string_view body, CurrentObservation& target) {
  // Numbers arrive as text so that RawNumber can check integers at full 64-bit precision. The
  // reader stops after one value so that the loop can go on with the next, and it works without
  // recursion, so nesting does not use up the call stack.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  std::size_t pos = 0;
  while (true) {
    while (pos < body.size() && JsonSpace(body[pos])) ++pos;
    // With blanks stripped first, a trailing newline ends the loop instead of being parsed as an
    // empty document. An empty body succeeds and leaves target as it was.
    if (pos == body.size()) return Ok();
    rapidjson::MemoryStream stream(body.data() + pos, body.size() - pos);
    // The handler is new for each value but target is the same, so a second object in the body
    // updates what the first one filled.
    JsonHandler handler(target);
    rapidjson::Reader reader;
    const rapidjson::ParseResult r = reader.Parse<kFlags>(stream, handler);
    if (r.IsError()) {
      if (!handler.Problem().empty()) {
        return Error{fmt::format("decoding the observation JSON: {}", handler.Problem())};
      }
      // The reader counts from the start of this pass, so pos is added to give the place in the
      // whole body.
      return Error{fmt::format("decoding the observation JSON: {} (at byte {})",
                               rapidjson::GetParseError_En(r.Code()), pos + r.Offset())};
    }
    const std::size_t used = stream.Tell();
    // A pass that consumed nothing would leave pos unchanged and repeat forever.
    if (used == 0) {
      return Error{fmt::format("decoding the observation JSON: invalid byte at {}", pos)};
    }
    pos += used;
  }
}

Result<void> DecodeObservationXml(std::string_view body, CurrentObservation& target) {
  XmlState st;
  st.root = &target;
  st.parser = XML_ParserCreate(nullptr);
  if (st.parser == nullptr) return Error{"decoding the observation XML: out of memory"};
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, XmlStart, XmlEnd);
  XML_SetCharacterDataHandler(st.parser, XmlText);
  Result<void> result;
  // Fed in pieces so that lengths beyond int never reach expat.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t pos = 0;
  // Runs at least once, so an empty body reaches expat as a final empty piece and is an error,
  // unlike in JSON.
  do {
    // A body of 2,500,000 bytes goes in as 1,048,576, 1,048,576 and 402,848 bytes, with only the
    // third marked as last.
    const std::size_t n = std::min(kPiece, body.size() - pos);
    const bool last = pos + n == body.size();
    const XML_Status status = XML_Parse(st.parser, body.data() + pos, static_cast<int>(n), last);
    pos += n;
    if (status == XML_STATUS_ERROR) {
      // A callback's message comes first, since expat itself would only say that parsing was
      // aborted.
      if (!st.problem.empty()) {
        result = Error{fmt::format("decoding the observation XML: {}", st.problem)};
      } else if (!st.done) {
        result = Error{fmt::format("decoding the observation XML: {} (line {})",
                                   XML_ErrorString(XML_GetErrorCode(st.parser)),
                                   XML_GetCurrentLineNumber(st.parser))};
      }
      break;
    }
  } while (pos < body.size());
  // The error text and line number must be read before this. Errors leave the loop by break rather
  // than by return, so the parser is freed on that path too.
  XML_ParserFree(st.parser);
  return result;
}

}  // namespace skyvane::weather
