/*
 * Runs DecodeJson on literal documents and inspects the ConfigDraft it fills. Two kinds of failure
 * are kept apart: malformed text or a top level that is neither object nor null writes nothing,
 * while a value of the wrong type fails the call but lets the other fields be set. Optional fields
 * tell absent from present and zero, and many checks rest on that difference. Repeated keys and
 * repeated lists act on what the draft already holds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/formats.h"

namespace skyvane {
namespace {

using std::chrono::nanoseconds;

TEST(DecodeJsonTest, MalformedTextWritesNothing) {
  // Several texts begin with a complete api_key entry and go wrong only later, so an empty APIKey
  // shows that the whole text is checked before a field is written. The explicit length 20 keeps
  // the NUL and the four bytes' worth of text from being cut at the NUL: 16 bytes of object, the
  // NUL, then " {}".
  for (std::string text :
       std::vector<std::string>{"", "{", "{\"api_key\": \"k\",}", "{\"api_key\": \"k\"} x", "nul",
                                std::string("{\"api_key\": \"k\"}\0 {}", 20), "\xEF\xBB\xBF{}"}) {
    ConfigDraft d;
    EXPECT_FALSE(DecodeJson(text, d)) << text;
    EXPECT_EQ(d.APIKey, "") << text;
  }
}

TEST(DecodeJsonTest, NullTopLevelAndUnknownKeysSucceedWritingNothing) {
  ConfigDraft d;
  // A value set beforehand shows that a null top level leaves the draft alone and does not reset
  // it.
  d.APIKey = "kept";
  EXPECT_TRUE(DecodeJson(" null ", d));
  EXPECT_TRUE(DecodeJson(R"({"other": [1, {"a": null}], "XMLName": "x"})", d));
  EXPECT_EQ(d.APIKey, "kept");
  EXPECT_FALSE(d.Stations);
  // The key "XMLName" in the text is treated as unknown, although the draft has a field of that
  // name.
  EXPECT_EQ(d.XMLName, XMLName{});
}

TEST(DecodeJsonTest, NonObjectTopLevelFailsWritingNothing) {
  for (const char* text : {"[]", "\"s\"", "1", "true"}) {
    ConfigDraft d;
    EXPECT_FALSE(DecodeJson(text, d)) << text;
    EXPECT_FALSE(d.PromPort) << text;
  }
}

TEST(DecodeJsonTest, FullRecord) {
  ConfigDraft d;
  ASSERT_TRUE(
      DecodeJson(R"({"api_key": "k", "stations": [{"sta_id": "A", "name": "N"}, {"sta_id": "B"}],
    "addr": "::1", "port": 8080, "intvl": 2000000000,
    "tls": {"enabled": true, "cert": "c", "key": "k", "ca": "a"}})",
                 d));
  EXPECT_EQ(d.APIKey, "k");
  ASSERT_TRUE(d.Stations);
  ASSERT_EQ(d.Stations->size(), 2u);
  EXPECT_EQ((*d.Stations)[0]->ID, "A");
  EXPECT_EQ((*d.Stations)[0]->Name, "N");
  // A missing name stays absent; it does not become an empty string.
  EXPECT_FALSE((*d.Stations)[1]->Name);
  EXPECT_EQ(d.PromAddr, "::1");
  EXPECT_EQ(d.PromPort, 8080);
  // The interval is a plain count of nanoseconds, here 2 s.
  EXPECT_EQ(d.RefreshInterval, nanoseconds(2000000000));
  ASSERT_TRUE(d.TlsConfig);
  EXPECT_TRUE(d.TlsConfig->Enabled);
  EXPECT_EQ(d.TlsConfig->CertPath, "c");
  EXPECT_EQ(d.TlsConfig->KeyPath, "k");
  EXPECT_EQ(d.TlsConfig->CaPath, "a");
}

TEST(DecodeJsonTest, MisfitSetsTheOtherFieldsAndLeavesOptionalsPresentAndZero) {
  ConfigDraft d;
  // The port misfit comes before api_key, so a set APIKey proves that decoding carries on after an
  // error.
  EXPECT_FALSE(DecodeJson(
      R"({"port": "9130", "api_key": "k", "addr": 5, "intvl": 1.5, "tls": "x", "stations": {}})",
      d));
  EXPECT_EQ(d.APIKey, "k");
  // An empty optional never equals a value, so this also proves that the port is present.
  EXPECT_EQ(d.PromPort, 0);
  EXPECT_EQ(d.PromAddr, "");
  EXPECT_EQ(d.RefreshInterval, nanoseconds(0));
  ASSERT_TRUE(d.TlsConfig);
  EXPECT_FALSE(d.TlsConfig->Enabled);
  EXPECT_FALSE(d.Stations);  // a list is not made present by a misfit
}

struct NumberCase {
  std::string testName;
  std::string json;
  bool ok;
  // nullopt means the field stays absent; 0 means present, as a misfit leaves it.
  std::optional<std::uint16_t> port;
  std::optional<nanoseconds> interval;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.testName; }
class JsonNumberTest : public testing::TestWithParam<NumberCase> {};
TEST_P(JsonNumberTest, IntegersOnlyInRange) {
  const auto& c = GetParam();
  ConfigDraft d;
  EXPECT_EQ(static_cast<bool>(DecodeJson(c.json, d)), c.ok);
  EXPECT_EQ(d.PromPort, c.port);
  EXPECT_EQ(d.RefreshInterval, c.interval);
}
// The written form counts, not the value: 80.0 and 8e1 are whole numbers but are refused. 65536 is
// one past the 16-bit range and 9223372036854775808 one past the signed 64-bit range. A misfit
// gives zero only where nothing was held: after "port": 1 a bad second value leaves 1, while null
// removes it.
const NumberCase kNumberCases[] = {
    {"PortMax", R"({"port": 65535})", true, 65535, std::nullopt},
    {"PortZero", R"({"port": 0})", true, 0, std::nullopt},
    {"PortTooBig", R"({"port": 65536})", false, 0, std::nullopt},
    {"PortNegative", R"({"port": -1})", false, 0, std::nullopt},
    {"PortFraction", R"({"port": 80.0})", false, 0, std::nullopt},
    {"PortExponent", R"({"port": 8e1})", false, 0, std::nullopt},
    {"PortNull", R"({"port": null})", true, std::nullopt, std::nullopt},
    {"PortBool", R"({"port": true})", false, 0, std::nullopt},
    {"IntervalNanoseconds", R"({"intvl": 15})", true, std::nullopt, nanoseconds(15)},
    {"IntervalNegative", R"({"intvl": -5})", true, std::nullopt, nanoseconds(-5)},
    {"IntervalText", R"({"intvl": "15s"})", false, std::nullopt, nanoseconds(0)},
    {"IntervalOverflow", R"({"intvl": 9223372036854775808})", false, std::nullopt, nanoseconds(0)},
    {"RepeatedKeyLaterWins", R"({"port": 1, "port": 2})", true, 2, std::nullopt},
    {"MisfitAfterValueKeepsValue", R"({"port": 1, "port": "x"})", false, 1, std::nullopt},
    {"NullAfterValueRemoves", R"({"port": 1, "port": null})", true, std::nullopt, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Table, JsonNumberTest, testing::ValuesIn(kNumberCases),
                         [](const auto& p) { return p.param.testName; });

TEST(DecodeJsonTest, KeysMatchIgnoringCase) {
  // Key matching folds beyond ASCII, so EqualsIgnoreCase, which folds ASCII letters only, would
  // not be enough. The literal is split before EY because the hex escape would otherwise swallow
  // the E.
  ConfigDraft d;
  // Kelvin sign for k, long s for s.
  ASSERT_TRUE(
      DecodeJson("{\"API_KEY\": \"k\", \"\xC5\xBFTATIONS\": [], \"Tls\": {\"\xE2\x84\xAA"
                 "EY\": \"x\"}}",
                 d));
  EXPECT_EQ(d.APIKey, "k");
  ASSERT_TRUE(d.Stations);
  EXPECT_TRUE(d.Stations->empty());
  EXPECT_EQ(d.TlsConfig->KeyPath, "x");
}

TEST(DecodeJsonTest, NullEntriesAndMisfitEntries) {
  ConfigDraft d;
  EXPECT_FALSE(DecodeJson(R"({"stations": [null, {"sta_id": "A"}, 5]})", d));
  ASSERT_EQ(d.Stations->size(), 3u);
  // A null entry keeps its place in the list without a station, so later entries keep their index.
  EXPECT_FALSE((*d.Stations)[0]);
  EXPECT_EQ((*d.Stations)[1]->ID, "A");
  ASSERT_TRUE((*d.Stations)[2]);  // a misfit entry is present and empty
  EXPECT_EQ((*d.Stations)[2]->ID, "");
}

TEST(DecodeJsonTest, RepeatedListIsDecodedOverEarlierEntries) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeJson(
      R"({"stations": [{"sta_id": "A", "name": "N"}, {"sta_id": "B"}], "stations": [{"sta_id": "C"}]})",
      d));
  // The second list is written over the first: entry 0 gets the ID "C" but keeps the name "N", as
  // the new object has no name key, and the surplus entry "B" is cut off.
  ASSERT_EQ(d.Stations->size(), 1u);
  EXPECT_EQ((*d.Stations)[0]->ID, "C");
  EXPECT_EQ((*d.Stations)[0]->Name, "N");
}

TEST(DecodeJsonTest, InvalidUtf8BecomesReplacementCharacter) {
  ConfigDraft d;
  ASSERT_TRUE(
      DecodeJson("{\"api_key\": \"a\xFF"
                 "b\"}",
                 d));
  // The invalid byte FF turns into U+FFFD (EF BF BD) and decoding still succeeds.
  EXPECT_EQ(d.APIKey,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DecodeJsonTest, NestingIsBounded) {
  ConfigDraft d;
  const std::string deep(20000, '[');
  EXPECT_FALSE(DecodeJson("{\"x\": " + deep + "}", d));
  // Here 5000 balanced levels under an unknown key must pass, and the key after them must still be
  // read, so a lower nesting limit would break this test.
  const std::string ok =
      "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + ", \"api_key\": \"k\"}";
  EXPECT_TRUE(DecodeJson(ok, d));
  EXPECT_EQ(d.APIKey, "k");
}

}  // namespace
}  // namespace skyvane
