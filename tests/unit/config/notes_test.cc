/*
 * Feeds small configuration texts in YAML, JSON, XML and TOML to the decoders and checks the notes
 * they leave beside the draft: a position, a key path and a message. Two tables share one row type
 * and one checking function, the first for texts that must fail and the second for texts that
 * decode with a single warning. Further tests look up positions by key path and pin down column
 * counting and escaping. The last test decodes the same texts with and without notes and compares
 * the outcomes.
 */
#include "config/notes.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/formats.h"

namespace skyvane {
namespace {

// A text in one format and the note it should give.
struct NoteCase {
  std::string testName;
  ConfigFormat format;
  std::string text;
  // Line and column both count from 1, and the column counts characters, not bytes.
  SourcePos pos;
  std::string key;
  // Compared as a prefix, so a row may stop before the hint that follows, as "15 is not a
  // duration" does.
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its output
// instead of the bytes of the struct.
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.testName; }

class LocateFailureTest : public testing::TestWithParam<NoteCase> {};

// The one note a case expects: the failure when `failing`, else the single warning.
void ExpectNote(const NoteCase& c, bool failing) {
  ConfigDraft d;
  ConfigNotes notes;
  // The cast is needed because EXPECT_EQ compares two plain bools, and the result converts to bool
  // only explicitly.
  EXPECT_EQ(static_cast<bool>(DecodeAs(c.format, c.text, d, &notes)), !failing);
  std::optional<ConfigNote> got = notes.Failure();
  if (!failing) {
    // The size is asserted before indexing, because element 0 of an empty list would be undefined.
    // A fatal assertion returns from this function only.
    ASSERT_EQ(notes.Warnings().size(), 1u);
    got = notes.Warnings()[0];
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pos, c.pos);
  EXPECT_EQ(got->key, c.key);
  // A message shorter than the expected text still fails here, since substr then returns the whole
  // shorter message.
  EXPECT_EQ(got->message.substr(0, c.message.size()), c.message);
}

TEST_P(LocateFailureTest, NamesLineColumnAndKey) { ExpectNote(GetParam(), true); }

// A bad value is placed at the value in YAML, JSON and TOML: "interval: " fills ten columns, so
// its value starts at column 11. XML places it at the attribute name instead, prefix included,
// though the reported key drops the prefix. A repeated key is placed at its second occurrence, and
// syntax errors carry no key. For api_key the message names just the kind of value, so the secret
// never reaches the note.
const std::vector<NoteCase> kLocateCases = {
    {"YamlDurationWords",
     ConfigFormat::Yaml,
     "api_key: k\nstations: []\ninterval: 10 seconds\n",
     {3, 11},
     "interval",
     "\"10 seconds\" is not a duration (use 10s, 1m30s)"},
    {"YamlNumberInterval",
     ConfigFormat::Yaml,
     "interval: 15\n",
     {1, 11},
     "interval",
     "15 is not a duration"},
    {"YamlPortRange",
     ConfigFormat::Yaml,
     "port: 70000\n",
     {1, 7},
     "port",
     "70000 is not a port number"},
    {"YamlStationName",
     ConfigFormat::Yaml,
     "stations:\n  - station_id: A\n    name: [x]\n",
     {3, 11},
     "stations[0].name",
     "a list is not a text"},
    {"YamlTab", ConfigFormat::Yaml, "a: 1\n\tb: 2\n", {2, 1}, "", "not valid YAML"},
    {"YamlRepeated", ConfigFormat::Yaml, "port: 1\nport: 2\n", {2, 1}, "port", "repeats a key"},
    {"YamlKeyNeverShown",
     ConfigFormat::Yaml,
     "api_key: [secret]\n",
     {1, 10},
     "api_key",
     "a list is not a text"},
    {"JsonTrailingComma",
     ConfigFormat::Json,
     "{\n  \"port\": 1,\n}\n",
     {3, 1},
     "",
     "not well-formed JSON: missing a name for object member"},
    {"JsonPortText",
     ConfigFormat::Json,
     "{\"stations\": [],\n \"port\": \"9130\"}",
     {2, 10},
     "port",
     "\"9130\" is not a port number"},
    {"JsonIntervalText",
     ConfigFormat::Json,
     "{\"intvl\": \"10s\"}",
     {1, 11},
     "intvl",
     "\"10s\" is not an integer count of nanoseconds"},
    {"JsonNestedStation",
     ConfigFormat::Json,
     "{\"stations\": [{\"sta_id\": \"A\"}, 7]}",
     {1, 32},
     "stations[1]",
     "7 is not an object"},
    {"JsonKeyNeverShown",
     ConfigFormat::Json,
     "{\"api_key\": 12345678}",
     {1, 13},
     "api_key",
     "a number is not a string"},
    {"XmlPort",
     ConfigFormat::Xml,
     "<config key=\"k\"\n  port=\"x\"/>",
     {2, 3},
     "port",
     "\"x\" is not a port number"},
    {"XmlPrefixedPort",
     ConfigFormat::Xml,
     "<config a:port=\"x\"/>",
     {1, 9},
     "port",
     "\"x\" is not a port number"},
    {"XmlBroken",
     ConfigFormat::Xml,
     "<config>\n<stations>\n</config>",
     {3, 3},
     "",
     "not well-formed XML"},
    {"XmlRoot", ConfigFormat::Xml, "\n <conf/>", {2, 2}, "", "the root element is <conf>"},
    {"TomlInterval",
     ConfigFormat::Toml,
     "Interval = \"1 min\"\n",
     {1, 12},
     "Interval",
     "\"1 min\" is not a duration"},
    {"TomlSyntax", ConfigFormat::Toml, "Port = \n", {1, 8}, "", "not valid TOML"},
};
// The lambda turns testName into the last part of the test's name, so names must be unique within
// a table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LocateFailureTest, testing::ValuesIn(kLocateCases),
                         [](const auto& p) { return p.param.testName; });

class UnknownKeyTest : public testing::TestWithParam<NoteCase> {};

TEST_P(UnknownKeyTest, WarnsWithTheNearestKnownKey) { ExpectNote(GetParam(), false); }

// The position here is the start of the key, which in JSON is its opening quote: in the tls row
// that is column 10. Hints use the spelling of the format, so TOML suggests Port where YAML
// suggests port. A name that is valid elsewhere still counts as unknown in the wrong place, as the
// station outside stations shows.
const std::vector<NoteCase> kUnknownCases = {
    {"YamlProt",
     ConfigFormat::Yaml,
     "api_key: k\nprot: 9131\n",
     {2, 1},
     "prot",
     "unknown key, ignored (did you mean port?)"},
    {"YamlIntervall",
     ConfigFormat::Yaml,
     "intervall: 1m\n",
     {1, 1},
     "intervall",
     "unknown key, ignored (did you mean interval?)"},
    {"YamlFarOff", ConfigFormat::Yaml, "colour: red\n", {1, 1}, "colour", "unknown key, ignored"},
    {"YamlInStation",
     ConfigFormat::Yaml,
     "stations:\n  - staion_id: A\n",
     {2, 5},
     "stations[0].staion_id",
     "unknown key, ignored (did you mean station_id?)"},
    {"JsonInTls",
     ConfigFormat::Json,
     "{\"tls\": {\"enabld\": false}}",
     {1, 10},
     "tls.enabld",
     "unknown key, ignored (did you mean enabled?)"},
    {"XmlAttribute",
     ConfigFormat::Xml,
     "<config prot=\"1\"/>",
     {1, 9},
     "prot",
     "unknown key, ignored (did you mean port?)"},
    {"XmlStationOutsideStations",
     ConfigFormat::Xml,
     "<config>\n <station id=\"A\"/></config>",
     {2, 2},
     "station",
     "unknown key, ignored (did you mean stations?)"},
    {"TomlPrt",
     ConfigFormat::Toml,
     "Prt = 1\n",
     {1, 1},
     "Prt",
     "unknown key, ignored (did you mean Port?)"},
};
INSTANTIATE_TEST_SUITE_P(Table, UnknownKeyTest, testing::ValuesIn(kUnknownCases),
                         [](const auto& p) { return p.param.testName; });

TEST(ConfigNotesTest, PlacesKeysAndStationEntries) {
  ConfigDraft d;
  ConfigNotes notes;
  ASSERT_TRUE(DecodeYaml("port: 1\nstations:\n  - station_id: A\n  - station_id: B\n", d, &notes));
  EXPECT_EQ(notes.Where("port"), (SourcePos{1, 1}));
  // A list entry is placed at its first key, after the dash, so the entry and its station_id share
  // column 5. A key absent from the text gives the default position.
  EXPECT_EQ(notes.Where("stations[1]"), (SourcePos{4, 5}));
  EXPECT_EQ(notes.Where("stations[1].station_id"), (SourcePos{4, 5}));
  EXPECT_EQ(notes.Where("addr"), SourcePos{});
}

TEST(ConfigNotesTest, ColumnsCountCharactersNotBytes) {
  // Offset 8 is the closing quote. Six characters but eight bytes precede it, as each µ takes two
  // bytes in UTF-8, hence column 7. An offset past the end, such as 99, is held to the end of the
  // text.
  EXPECT_EQ(PosAt("a: \"µµ\" x", 8), (SourcePos{1, 7}));
  EXPECT_EQ(PosAt("a\nbc", 3), (SourcePos{2, 2}));
  EXPECT_EQ(PosAt("ab", 99), (SourcePos{1, 3}));
}

TEST(ConfigNotesTest, ShowTextEscapesControlCharacters) {
  EXPECT_EQ(ShowText("a\tb\x01\"c\\"), "\"a\\tb\\x01\\\"c\\\\\"");
}

// The service's loads pass no notes; with them each decoder still decodes and returns the same.
TEST(ConfigNotesTest, NotesChangeNothingADecoderDoes) {
  // Every text goes through every listed format, so besides matching pairs this covers texts
  // handed to the wrong decoder, empty input and input cut short.
  std::vector<std::string> texts = {
      "api_key: k\nstations:\n  - station_id: A\nport: x\n",
      "{\"api_key\": \"k\", \"stations\": [{\"sta_id\": \"A\"}, null], \"port\": \"9130\"}",
      "<config key=\"k\" port=\"9\"><stations><station id=\"A\"/></stations><tls enabled=\"x\"/>"
      "</config>",
      "APIKey = \"k\"\nPort = 70000\n[[Station]]\nStationID = \"A\"\n",
      "",
      "{",
      "<",
      "[[Station]]\n"};
  for (const auto& entry : std::filesystem::directory_iterator(SKYVANE_SOURCE_DIR "/packaging")) {
    if (entry.path().stem() != "skyvane") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
  }
  for (const std::string& text : texts) {
    for (ConfigFormat format : kConfigFormats) {
      ConfigDraft plain;
      ConfigDraft noted;
      ConfigNotes notes;
      const auto a = DecodeAs(format, text, plain, nullptr);
      const auto b = DecodeAs(format, text, noted, &notes);
      EXPECT_EQ(a.has_value(), b.has_value()) << text;
      // error() may be read only when there is no value, so both results are checked first.
      if (!a && !b) {
        EXPECT_EQ(a.error(), b.error()) << text;
      }
      EXPECT_EQ(DumpConfig(FromDraft(plain)), DumpConfig(FromDraft(noted))) << text;
      // The dump masks the API key, so a difference in it needs its own comparison.
      EXPECT_EQ(plain.APIKey, noted.APIKey);
      // A failure note must exist exactly when decoding fails, including for syntax errors.
      EXPECT_EQ(a.has_value(), !notes.Failure().has_value()) << static_cast<int>(format) << text;
    }
  }
}

}  // namespace
}  // namespace skyvane
