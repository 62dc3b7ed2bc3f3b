/*
 * Checks the text that records one HTTP exchange for debugging, the JSON layout inside it and the
 * timestamp format. A fixed exchange is built at a fixed instant, altered by single fields in some
 * tests, formatted, and compared either whole or by fragments that pin one section. IndentJson is
 * then driven directly through two tables, one for exact layout and syntax errors, one for extreme
 * depth and size, and two further tests look at where a long layout is cut. The fixed texts depend
 * on the zone being UTC, which the fixture arranges.
 */
#include "weather/debug_log.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes/zone_guard.h"

namespace skyvane::weather {
namespace {

using std::chrono::system_clock;

// gtest builds a new fixture object for each test, so the zone is set before the body runs and the
// guard is destroyed when that test ends.
class DebugLogTest : public testing::Test {
 protected:
  // Local time is UTC for the fixed texts below.
  skyvane::testing_support::ZoneGuard zone_{"UTC"};
};

// 2026-12-15T22:13:02.123456789Z
system_clock::time_point At(long long nanos) {
  // The cast to the clock's own tick is needed because the sum is in nanoseconds and a coarser
  // clock does not accept it implicitly. Such a clock would also cut the digits below its tick,
  // and the Nanos case further down needs all nine.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1797372782) + std::chrono::nanoseconds(nanos)));
}

// The headers are listed out of alphabetical order and "b " ends in a space, so that the expected
// entry can show sorting and trimming. The receive time and duration are picked to give short
// fractions: 153200 microseconds must print as 153.2ms.
client::Exchange JsonExchange() {
  client::Exchange e;
  e.request.url =
      "https://obs.test/v2/pws/observations/current?apiKey=SECRET&format=json&stationId=K1";
  e.request.headers = {{"User-Agent", {"SkyVane/1 (x)"}},
                       {"Accept-Encoding", {"gzip, deflate"}},
                       {"Cookie", {"a=1; b=2"}}};
  client::HttpResponse r;
  r.statusCode = 200;
  r.status = "200 OK";
  r.proto = "HTTP/2.0";
  r.headers = {{"Content-Type", {"application/json"}},
               {"X-Auth-Thing", {"hidden"}},
               {"X-Api-Token", {"hidden"}},
               {"Authorization", {"Bearer x"}},
               {"Vary", {"a", "b "}}};
  // The uneven spacing and the empty object and array are deliberate: the layout has to drop the
  // first and keep the other two on one line.
  r.body = R"({"observations":[{"humidity":5,"metric":{}, "list":[]}],"n":null})";
  r.receivedAt = At(123456000);
  r.duration = std::chrono::microseconds(153200);
  e.response = std::move(r);
  return e;
}

// Round brackets matter here: with braces the initializer-list constructor would win and give a
// string of two characters instead of 78 equal signs.
const std::string kEq(78, '=');
const std::string kDash(78, '-');

// Compares a whole entry, so a change to any label, space or line order fails here. The masks are
// twenty stars whatever they replace: the six characters of SECRET and the eight of "Bearer x"
// come out alike. The entry's own time, .999999, differs from the RECEIVED AT time, .123456, so
// mixing up the two would show.
TEST_F(DebugLogTest, EntryLayout) {
  const std::string want =
      "2026/12/15 22:13:02.999999 DEBUG SKYCLIENT \n" + kEq + "\n" +
      "~~~ REQUEST ~~~\n"
      "GET  /v2/pws/observations/current?apiKey=********************&format=json&stationId=K1  "
      "HTTP/1.1\n"
      "HOST   : obs.test\n"
      "HEADERS:\n"
      "\tAccept-Encoding: gzip, deflate\n"
      "\tCookie: a=1; b=2\n"
      "\tUser-Agent: SkyVane/1 (x)\n"
      "BODY   :\n"
      "***** NO CONTENT *****\n" +
      kDash + "\n" +
      "~~~ RESPONSE ~~~\n"
      "STATUS       : 200 OK\n"
      "PROTO        : HTTP/2.0\n"
      "RECEIVED AT  : 2026-12-15T22:13:02.123456Z\n"
      "DURATION     : 153.2ms\n"
      "HEADERS      :\n"
      "\tAuthorization: ********************\n"
      "\tContent-Type: application/json\n"
      "\tVary: a, b\n"
      "\tX-Api-Token: ********************\n"
      "\tX-Auth-Thing: ********************\n"
      "BODY         :\n"
      "{\n"
      "   \"observations\": [\n"
      "      {\n"
      "         \"humidity\": 5,\n"
      "         \"metric\": {},\n"
      "         \"list\": []\n"
      "      }\n"
      "   ],\n"
      "   \"n\": null\n"
      "}\n" +
      kEq + "\n";
  EXPECT_EQ(FormatDebugEntry(JsonExchange(), At(999999000)), want);
}

// An empty header table still leaves one blank line before the next label. An empty response body
// gets a different marker from the empty request body, and the closing rule follows it directly.
TEST_F(DebugLogTest, EmptyHeaderTablesAndBody) {
  client::Exchange e = JsonExchange();
  e.request.headers.clear();
  e.response->headers.clear();
  e.response->body.clear();
  e.response->status = "204 No Content";
  const std::string got = FormatDebugExchange(e, nullptr);
  EXPECT_NE(got.find("HEADERS:\n\nBODY   :\n"), std::string::npos) << got;
  EXPECT_NE(
      got.find("HEADERS      :\n\nBODY         :\n***** RESPONSE BODY IS ALREADY READ *****\n" +
               kEq),
      std::string::npos)
      << got;
}

// A body that is not JSON is not laid out, but loses white space at both ends: "  \n busy \n"
// becomes "busy".
TEST_F(DebugLogTest, OtherBodiesTrimmed) {
  client::Exchange e = JsonExchange();
  e.response->headers = {{"Content-Type", {"text/plain"}}};
  e.response->body = "  \n busy \n";
  EXPECT_NE(FormatDebugExchange(e, nullptr).find("BODY         :\nbusy\n" + kEq),
            std::string::npos);
}

// The content type is matched with regard to case, so this valid JSON is printed as it came, on
// one line, instead of being spread over three.
TEST_F(DebugLogTest, UpperCaseJsonTypeIsNotReindented) {
  client::Exchange e = JsonExchange();
  e.response->headers = {{"Content-Type", {"APPLICATION/JSON"}}};
  e.response->body = "{\"a\":1}";
  EXPECT_NE(FormatDebugExchange(e, nullptr).find("BODY         :\n{\"a\":1}\n"), std::string::npos);
}

// A body that fails to parse yields two stamped records: an ERROR line, then the usual DEBUG entry
// with a blank line where the body would stand.
TEST_F(DebugLogTest, MalformedJsonGivesErrorLineAndEmptyBody) {
  client::Exchange e = JsonExchange();
  e.response->body = "{\"a\":";
  const std::string got = FormatDebugEntry(e, At(0));
  EXPECT_EQ(got.rfind("2026/12/15 22:13:02.000000 ERROR SKYCLIENT ", 0), 0u) << got;
  const std::size_t second = got.find("2026/12/15 22:13:02.000000 DEBUG SKYCLIENT \n");
  ASSERT_NE(second, std::string::npos);
  // The first newline of the whole text must be the one just before the DEBUG record, which proves
  // that the error message contains no line break of its own.
  EXPECT_EQ(got.find('\n'), second - 1);  // the error line is one line
  EXPECT_NE(got.find("BODY         :\n\n" + kEq), std::string::npos) << got;
}

struct IndentCase {
  std::string testName, in, want;  // want empty: fails
};
// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as the
// type. Failure reports then show the case name.
void PrintTo(const IndentCase& c, std::ostream* os) { *os << c.testName; }

class IndentJsonTest : public testing::TestWithParam<IndentCase> {};

TEST_P(IndentJsonTest, Indents) {
  const auto got = IndentJson(GetParam().in);
  // An empty expected text stands for failure, so a case that succeeds with empty output cannot be
  // written in this table.
  if (GetParam().want.empty()) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, GetParam().want);
  }
}

// The successful cases fix the layout: three spaces per level, one element per line, empty
// containers closed up. Tokens are copied, not normalised, so 1.5e3 does not become 1500 and the
// escape \/ keeps its backslash. The failing cases hold the parser to strict JSON: one value, no
// trailing comma, no leading zero, no raw tab in a string.
INSTANTIATE_TEST_SUITE_P(
    Table, IndentJsonTest,
    testing::ValuesIn(std::vector<IndentCase>{
        {"Scalar", " 1.5e3 ", "1.5e3"},
        {"TokensVerbatim", R"(["\u00e9\/",-0.0,true])",
         "[\n   \"\\u00e9\\/\",\n   -0.0,\n   true\n]"},
        {"Nested", R"({"a":{"b":[1,{}]}})",
         "{\n   \"a\": {\n      \"b\": [\n         1,\n         {}\n      ]\n   }\n}"},
        {"EmptyContainersWithSpace", "[ ]", "[]"},
        {"TwoValues", "{} {}", ""},
        {"TrailingComma", "[1,]", ""},
        {"LeadingZero", "01", ""},
        {"BadEscape", R"("\x")", ""},
        {"ControlInString", "\"a\tb\"", ""},
        {"Unclosed", "{\"a\":1", ""},
        {"Empty", "", ""},
    }),
    [](const auto& p) { return p.param.testName; });

// Nesting and size that hostile answers bring: no depth may exhaust the stack of any build, and
// the layout stays within its cap while the input is still checked to its end.
struct DeepCase {
  std::string testName, in;
  bool ok;
};
// Keeps the input out of gtest's reports, which matters here because some inputs are megabytes
// long.
void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.testName; }

class IndentJsonDepthTest : public testing::TestWithParam<DeepCase> {};

TEST_P(IndentJsonDepthTest, BoundedWithoutCrash) {
  const DeepCase& c = GetParam();
  const auto got = IndentJson(c.in);
  EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
  if (got) {
    // The cap on the layout is 64 KiB plus four times the input size; the extra 100 bytes leave
    // room for the marker that ends a cut layout.
    EXPECT_LE(got->size(), 64 * 1024 + 4 * c.in.size() + 100);
  }
}

// Nested(2, "1") gives "[[1]]". Without an inner text the innermost pair is an empty array, which
// still counts as a level.
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Depth 5,000 with 40 elements at every level: about 410 KB whose full layout is 6 GB.
std::string Bushy() {
  std::string s;
  // Each round leaves its array open after a comma, so the next array becomes its last element.
  // The single 0 added after the loop completes the innermost one.
  for (int i = 0; i < 5000; ++i) s += "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,";
  s += "0";
  s += std::string(5000, ']');
  return s;
}

// Nesting of 10000 levels passes and 10001 fails, whether or not the brackets balance. The object
// case stays below that limit at 9000.
INSTANTIATE_TEST_SUITE_P(Table, IndentJsonDepthTest,
                         testing::ValuesIn(std::vector<DeepCase>{
                             {"Empty", "", false},
                             {"FuzzerCrashInput", std::string(6924, '['), false},
                             {"MillionDeepOpen", std::string(1000000, '['), false},
                             {"MillionDeepBalanced", Nested(1000000), false},
                             {"AtTheDepthLimit", Nested(10000, "1"), true},
                             {"PastTheDepthLimit", Nested(10001, "1"), false},
                             {"UnbalancedClose", Nested(100) + "]", false},
                             {"UnbalancedMixed", std::string(50, '[') + std::string(50, '}'),
                              false},
                             {"ObjectsDeep",
                              [] {
                                std::string s;
                                for (int i = 0; i < 9000; ++i) s += "{\"a\":";
                                s += "1";
                                s += std::string(9000, '}');
                                return s;
                              }(),
                              true},
                             {"TenThousandArrays", Nested(10000), true},
                             {"Bushy", Bushy(), true},
                             {"EightMiB",
                              "[" +
                                  [] {
                                    // Every round adds an element and a comma, so the closing text
                                    // must begin with one more 1. Laid out, an element takes six
                                    // bytes against two in the input, which stays under the factor
                                    // of four.
                                    std::string s;
                                    while (s.size() < 8 * 1024 * 1024) s += "1,";
                                    return s;
                                  }() +
                                  "1]",
                              true},
                         }),
                         [](const auto& p) { return p.param.testName; });

// The input has 20000 bytes, so the cap is 65536 + 4 * 20000 = 145536, the number in the marker.
// The marker starts exactly at that offset.
TEST(IndentJsonCutTest, CutLayoutEndsInMarker) {
  const std::string in = Nested(10000);  // 20 KB; its whole layout is 300 MB
  const auto got = IndentJson(in);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->substr(0, 8), "[\n   [\n ");
  const std::string marker = "\n***** DEBUG LAYOUT CUT AFTER 145536 OF ";
  EXPECT_EQ(got->substr(145536, marker.size()), marker);
  EXPECT_EQ(got->back(), '*');
}

// Indentation grows with depth, so the cap is reached after roughly 310 opening brackets, while
// the stray comma is the very last byte. Parsing must therefore go on after output has stopped.
TEST(IndentJsonCutTest, ErrorPastTheCutStillFails) {
  EXPECT_FALSE(IndentJson(Nested(10000) + ","));
}

struct TimeCase {
  std::string testName;
  long long nanos;
  std::string want;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.testName; }

// Takes the UTC zone from DebugLogTest and adds only the parameter interface; TestWithParam would
// bring in a second testing::Test base.
class Rfc3339NanoTest : public DebugLogTest, public testing::WithParamInterface<TimeCase> {};

TEST_P(Rfc3339NanoTest, TrimsFraction) {
  EXPECT_EQ(Rfc3339Nano(At(GetParam().nanos)), GetParam().want);
}

// Zeros at the end of the fraction are dropped, so half a second prints as .5, and a whole second
// loses the decimal point too.
INSTANTIATE_TEST_SUITE_P(Table, Rfc3339NanoTest,
                         testing::ValuesIn(std::vector<TimeCase>{
                             {"Whole", 0, "2026-12-15T22:13:02Z"},
                             {"Nanos", 123456789, "2026-12-15T22:13:02.123456789Z"},
                             {"TrailingZeros", 500000000, "2026-12-15T22:13:02.5Z"},
                         }),
                         [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::weather
