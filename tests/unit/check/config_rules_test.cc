/*
 * Checks the rules that support configuration checking: guessing a file's format, turning a
 * validator's message into the key as that format spells it, finding the position to report, and
 * judging station ids and base URLs. The first two run from tables whose rows become separately
 * named tests; the others are plain tests with their inputs inline.
 */
#include "check/config_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyvane::check {
namespace {

struct FormatCase {
  std::string testName;
  std::string path;
  std::string text;
  ConfigFormat want;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.testName; }

class PlausibleFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(PlausibleFormatTest, ExtensionFirstThenFirstCharacter) {
  EXPECT_EQ(PlausibleFormat(GetParam().path, GetParam().text), GetParam().want);
}

// The extension wins over the text, as with "port: 1" in a .json file, and its case is ignored.
// Without one, the first meaningful character decides after blanks, a byte order mark and comment
// lines. In "url: a=b" the colon comes before the equals sign, so it is YAML; a file with nothing
// to judge is YAML too.
const std::vector<FormatCase> kFormatCases = {
    {"JsonExtension", "a/skyvane.json", "port: 1", ConfigFormat::Json},
    {"YmlExtension", "skyvane.YML", "{}", ConfigFormat::Yaml},
    {"XmlExtension", "c.xml", "", ConfigFormat::Xml},
    {"TomlExtension", "c.toml", "{", ConfigFormat::Toml},
    {"Brace", "conf", " \n {\"a\": 1}", ConfigFormat::Json},
    {"Angle", "conf", "\xEF\xBB\xBF<config/>", ConfigFormat::Xml},
    {"Bracket", "conf", "# c\n[[Station]]", ConfigFormat::Toml},
    {"KeyEquals", "conf", "Port = 1\n", ConfigFormat::Toml},
    {"KeyColon", "conf", "url: a=b\n", ConfigFormat::Yaml},
    {"Empty", "conf", "  \n# only a comment\n", ConfigFormat::Yaml},
};
// GoogleTest needs these names to be unique within the table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, PlausibleFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& p) { return p.param.testName; });

struct LineCase {
  std::string testName;
  ConfigFormat format;
  std::string line;
  std::string want;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.testName; }

class ValidationKeyTest : public testing::TestWithParam<LineCase> {};

TEST_P(ValidationKeyTest, NamesTheFormatsKey) {
  EXPECT_EQ(KeyOfValidationLine(GetParam().line, NamesOf(GetParam().format)), GetParam().want);
}

std::string line(const std::string& path) {
  return "Key: '" + path + "' Error:Field validation for 'X' failed on the 'required' tag";
}

// One field has a different key per format, and list indexes carry over unchanged. A line without
// a field, or with a root other than Config, gives an empty key.
const std::vector<LineCase> kLineCases = {
    {"YamlPort", ConfigFormat::Yaml, line("Config.PromPort"), "port"},
    {"TomlInterval", ConfigFormat::Toml, line("Config.RefreshInterval"), "Interval"},
    {"XmlKey", ConfigFormat::Xml, line("Config.APIKey"), "key"},
    {"JsonStationId", ConfigFormat::Json, line("Config.Stations[12].ID"), "stations[12].sta_id"},
    {"TomlNullStation", ConfigFormat::Toml, line("Config.Stations[3]"), "Station[3]"},
    {"XmlCert", ConfigFormat::Xml, line("Config.TlsConfig.CertPath"), "tls.certPath"},
    {"NoField", ConfigFormat::Yaml, "open /x: no such file or directory", ""},
    {"OtherRecord", ConfigFormat::Yaml, line("Other.Port"), ""},
};
INSTANTIATE_TEST_SUITE_P(Table, ValidationKeyTest, testing::ValuesIn(kLineCases),
                         [](const auto& p) { return p.param.testName; });

// Only the enclosing entries have a position here, so their keys inherit it; "port" has neither
// its own nor an enclosing one and gets the default.
TEST(ConfigRulesTest, LocateFallsBackToTheEnclosingEntry) {
  ConfigNotes notes;
  notes.Place("stations[1]", {7, 5});
  notes.Place("tls", {9, 1});
  EXPECT_EQ(Locate(notes, "stations[1].station_id"), (SourcePos{7, 5}));
  EXPECT_EQ(Locate(notes, "tls.cert"), (SourcePos{9, 1}));
  EXPECT_EQ(Locate(notes, "port"), SourcePos{});
}

TEST(ConfigRulesTest, BlankAndControlCharactersInIds) {
  EXPECT_FALSE(HasBlankOrControl("KCASANFR1234"));
  // Bytes above 0x7F, here a UTF-8 letter, are allowed; 0x7F itself is a control character.
  EXPECT_FALSE(HasBlankOrControl("K\xC3\xA9"));
  EXPECT_TRUE(HasBlankOrControl("K XY"));
  EXPECT_TRUE(HasBlankOrControl("KXY\t"));
  // The explicit length keeps the bytes after the NUL, where a plain literal would stop.
  EXPECT_TRUE(HasBlankOrControl(std::string("K\0Y", 3)));
  EXPECT_TRUE(HasBlankOrControl("K\x7F"));
}

// Only the last label of the host counts, in either case, so "invalid" as a first label does not
// match.
TEST(ConfigRulesTest, PlaceholderHostIsTheInvalidDomain) {
  EXPECT_TRUE(IsPlaceholderBaseUrl("https://api.observations.invalid/v2/pws/observations/current"));
  EXPECT_TRUE(IsPlaceholderBaseUrl("https://X.INVALID/v2"));
  EXPECT_FALSE(IsPlaceholderBaseUrl("https://obs.skyvane.test/v2/pws/observations/current"));
  EXPECT_FALSE(IsPlaceholderBaseUrl("https://invalid.example.com/v2"));
  EXPECT_FALSE(IsPlaceholderBaseUrl("not a url"));
}

}  // namespace
}  // namespace skyvane::check
