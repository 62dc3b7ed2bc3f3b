/*
 * Runs DecodeToml on literal documents and checks the ConfigDraft, the accepted forms of port and
 * interval, and the handling of difficult input. Keys match in any case, with the exact spelling
 * preferred. Some characters are refused before the text reaches the parser, depending on where
 * they stand, so the guard tests pair refused and accepted positions. The last tests need a plain
 * failure result on bad headers and extreme nesting.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/formats.h"

namespace skyvane {
namespace {

using std::chrono::nanoseconds;

TEST(DecodeTomlTest, FullRecord) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeToml(R"(APIKey = "k"
Address = "0.0.0.0"
Port = 8080
Interval = "2m"
Other = [1, 2]

[[Station]]
StationID = "A"
Name = "Z\u00fcrich ˥"

[[Station]]
stationid = "B"

[TLS]
Enabled = true
Certificate = "c"
Key = "k"
CA = "a"
)",
                         d));
  EXPECT_EQ(d.APIKey, "k");
  EXPECT_EQ(d.PromAddr, "0.0.0.0");
  EXPECT_EQ(d.PromPort, 8080);
  // "2m" is 120 s; the text form goes by units, unlike the integer form, which counts nanoseconds.
  EXPECT_EQ(d.RefreshInterval, nanoseconds(120'000'000'000));
  ASSERT_EQ(d.Stations->size(), 2u);
  EXPECT_EQ((*d.Stations)[0]->Name, "Z\xC3\xBCrich \xCB\xA5");
  EXPECT_EQ((*d.Stations)[1]->ID, "B");
  EXPECT_TRUE(d.TlsConfig->Enabled);
  EXPECT_EQ(d.TlsConfig->CaPath, "a");
}

struct TomlCase {
  std::string testName;
  std::string toml;
  bool ok;
  std::optional<std::uint16_t> port;
  std::optional<nanoseconds> interval;
};
void PrintTo(const TomlCase& c, std::ostream* os) { *os << c.testName; }
class TomlValueTest : public testing::TestWithParam<TomlCase> {};
TEST_P(TomlValueTest, PortAndInterval) {
  const auto& c = GetParam();
  ConfigDraft d;
  EXPECT_EQ(static_cast<bool>(DecodeToml(c.toml, d)), c.ok);
  // The draft is compared only on success, so the nullopt values in failing cases check nothing.
  if (c.ok) {
    EXPECT_EQ(d.PromPort, c.port);
    EXPECT_EQ(d.RefreshInterval, c.interval);
  }
}
// "15s" and 15000000000 give the same interval, but a bare 15 is 15 ns. In PortExactWins the
// result is 2, neither the first nor the last value, because "Port" is the exact spelling; the
// same spelling twice is an error.
const TomlCase kTomlCases[] = {
    {"IntervalText", "Interval = \"15s\"", true, std::nullopt, nanoseconds(15'000'000'000)},
    {"IntervalInteger", "Interval = 15000000000", true, std::nullopt, nanoseconds(15'000'000'000)},
    {"IntervalSmallInteger", "Interval = 15", true, std::nullopt, nanoseconds(15)},
    {"IntervalBadText", "Interval = \"soon\"", false, std::nullopt, std::nullopt},
    {"IntervalFloat", "Interval = 1.5", false, std::nullopt, std::nullopt},
    {"PortInteger", "Port = 9000", true, 9000, std::nullopt},
    {"PortFolded", "port = 9000", true, 9000, std::nullopt},
    {"PortExactWins", "port = 1\nPort = 2\nPORT = 3", true, 2, std::nullopt},
    {"PortTooBig", "Port = 65536", false, std::nullopt, std::nullopt},
    {"PortNegative", "Port = -1", false, std::nullopt, std::nullopt},
    {"PortText", "Port = \"80\"", false, std::nullopt, std::nullopt},
    {"RepeatedKey", "Port = 1\nPort = 2", false, std::nullopt, std::nullopt},
    {"StationNotTables", "Station = [1]", false, std::nullopt, std::nullopt},
    {"TlsNotTable", "TLS = true", false, std::nullopt, std::nullopt},
    {"NotToml", "{\"port\": 1}", false, std::nullopt, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Table, TomlValueTest, testing::ValuesIn(kTomlCases),
                         [](const auto& p) { return p.param.testName; });

TEST(DecodeTomlTest, KeysInAnyCase) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeToml("apikey = \"k\"\nstation = []\n[tls]\nenabled = true\n", d));
  EXPECT_EQ(d.APIKey, "k");
  // An empty array makes the list present with no entries.
  ASSERT_TRUE(d.Stations);
  EXPECT_TRUE(d.Stations->empty());
  EXPECT_TRUE(d.TlsConfig->Enabled);
}

// Code points that toml++ 3.3 cannot test for whitespace are refused before it sees them, while
// the same characters inside strings and comments stay accepted.
TEST(DecodeTomlTest, ParserGuard) {
  ConfigDraft d;
  EXPECT_FALSE(DecodeToml("APIKey =\xCB\xA5\"k\"", d));
  EXPECT_FALSE(DecodeToml("APIKey = \"k\"\xEF\xB9\x90", d));
  // Inside a multi-line string a backslash at a line's end skips the whitespace that follows, so
  // the character after it gets tested for whitespace even though it is within quotes. The next
  // case puts a newline and indentation between them.
  EXPECT_FALSE(DecodeToml("APIKey = \"\"\"a\\\xCB\xA5\"\"\"", d));
  EXPECT_FALSE(DecodeToml("APIKey = \"\"\"a\\\n  \xCB\xA5\"\"\"", d));
  EXPECT_TRUE(
      DecodeToml("# \xCB\xA5 comment\nAPIKey = '\xCB\xA5'\nName = \"\"\"\xCB\xA5\"\"\"", d));
  // The same character is accepted in a comment, a literal string and a multi-line string, and it
  // arrives unchanged.
  EXPECT_EQ(d.APIKey, "\xCB\xA5");
  // A bare value is scanned to its end, past quotes.
  EXPECT_FALSE(DecodeToml("APIKey = 0\"a\xEF\xBB\xB7\"", d));
  // The t makes this a bare value, so the quote after it does not open a string that would shield
  // the character.
  EXPECT_FALSE(DecodeToml("APIKey = [1, t'\xCB\xA5']", d));
  EXPECT_TRUE(DecodeToml(
      "A = [\"\xCB\xA5\", {B = '\xCB\xA5', C = \"\xCB\xA5\"}]\n\"\xCB\xA5\" = 1\nD = 2", d));
  EXPECT_TRUE(
      DecodeToml("\xEF\xBB\xBF"
                 "APIKey = \"bom\"",
                 d));
  // A leading byte order mark is accepted here, whereas DecodeJson refuses one.
  EXPECT_EQ(d.APIKey, "bom");
}

// Input on which the parser's internal assertions fire in a debug build.
TEST(DecodeTomlTest, InvalidTableHeaderFailsCleanly) {
  ConfigDraft d;
  EXPECT_FALSE(DecodeToml("[!/bin/sh\n", d));
  EXPECT_FALSE(DecodeToml("[[ !]]", d));
}

TEST(DecodeTomlTest, DeepNestingFailsCleanly) {
  ConfigDraft d;
  // All 100000 brackets stay open; the call must return a failure and not exhaust the stack.
  EXPECT_FALSE(DecodeToml("x = " + std::string(100000, '['), d));
}

}  // namespace
}  // namespace skyvane
