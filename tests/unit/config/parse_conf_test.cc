/*
 * Takes configurations through the whole load: a file is written to a scratch directory, parseConf
 * reads and decodes it, and the test compares the exact error text or the resulting record.
 * Further tests check that the shipped examples agree across formats and that confEqual notices a
 * change in a single field. The last one calls ValidateDraft and FillDefaults directly on a
 * hand-built draft, for rules that loading a file does not reach.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/draft.h"
#include "temp_dir.h"

namespace skyvane {
namespace {

using std::chrono::nanoseconds;
using testing_support::TempDir;

// Builds one validation message. The path names the full position and the field only its last
// part, as in Config.Stations[0].ID and ID. Several failures are joined with a newline, in the
// order the tests spell out.
std::string line(const std::string& path, const std::string& field, const std::string& tag) {
  return "Key: '" + path + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}
// These strings must stay above kLoadCases: objects in one source file are initialised in order of
// definition, and the table copies them while it is being built.
const std::string kNoKey = line("Config.APIKey", "APIKey", "required");
// Only an absent list breaks this rule; an empty list passes in JSON, YAML and TOML. An XML
// stations element without a station inside counts as absent.
const std::string kNoStations = line("Config.Stations", "Stations", "required");
// A port written as 0 is present, so it is reported instead of being replaced by the default. An
// empty XML port attribute ends the same way.
const std::string kPortZero = line("Config.PromPort", "PromPort", "gt");
// The bound is 1 ns, not zero: the table has 1 refused and 2 accepted, with 0 and -3 refused as
// well.
const std::string kIntervalShort = line("Config.RefreshInterval", "RefreshInterval", "gt");
// Only a plain IP literal passes. A host name, an octet with a leading zero, brackets, a zone
// suffix and the empty text all fail.
const std::string kBadAddr = line("Config.PromAddr", "PromAddr", "ip");
const std::string kOk = "";

// One configuration file, what loading it gives: "" for success, else the exact error text.
struct LoadCase {
  std::string testName;
  std::string file;
  std::string want;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.testName; }
class LoadTest : public testing::TestWithParam<LoadCase> {};
TEST_P(LoadTest, ExactOutcome) {
  const auto& c = GetParam();
  TempDir dir;
  Config conf;
  // The file is called conf in every case, so its name gives no hint of the format and the content
  // alone has to decide.
  Result<void> r = parseConf(dir.Write("conf", c.file), conf);
  // Success is mapped to the empty text, so one comparison covers both outcomes and a failing case
  // prints the message it got.
  EXPECT_EQ(r ? std::string() : r.error().message, c.want);
}
const std::string kStation = R"("stations": [{"sta_id": "A"}])";
// A quoted port does not fit JSON, so that text is read as YAML, where sta_id is unknown; the
// outcome is a station without ID, not a bad port. A bare interval number means nanoseconds in
// JSON, TOML and XML but is refused in YAML, while XML refuses 15s. Keys match in any case in JSON
// and TOML, not in YAML. A TLS failure is returned before validation, so the missing key goes
// unreported. The binary case passes its length, 12, because the leading zero byte would otherwise
// end the string at once.
const LoadCase kLoadCases[] = {
    {"EmptyFile", "", kNoKey + "\n" + kNoStations},
    {"BlanksAndComments", "  \n# nothing here\n", kNoKey + "\n" + kNoStations},
    {"EmptyJsonObject", "{}", kNoKey + "\n" + kNoStations},
    {"JsonQuotedPortFallsToYaml",
     "{\n  \"api_key\": \"k\",\n  \"stations\": [\n    {\"sta_id\": \"A\"}\n  ],\n  \"port\": "
     "\"9130\"\n}\n",
     line("Config.Stations[0].ID", "ID", "required")},
    {"YamlNumberInterval", "api_key: k\nstations: []\ninterval: 15\n", ErrBadConfig.message},
    {"YamlTextInterval", "api_key: k\nstations: []\ninterval: 15s\n", kOk},
    {"TomlTextInterval", "APIKey = \"k\"\nStation = []\nInterval = \"15s\"\n", kOk},
    {"TomlNanoseconds", "APIKey = \"k\"\nStation = []\nInterval = 15\n", kOk},
    {"XmlNanoseconds",
     R"(<config key="k" intvl="15000000000"><stations><station id="A"/></stations></config>)", kOk},
    {"XmlUnitInterval",
     R"(<config key="k" intvl="15s"><stations><station id="A"/></stations></config>)",
     ErrBadConfig.message},
    {"JsonPortZero", R"({"api_key": "k", "stations": [], "port": 0})", kPortZero},
    {"YamlPortZero", "api_key: k\nstations: []\nport: 0\n", kPortZero},
    {"XmlPortZero", R"(<config key="k" port="0"><stations><station id="A"/></stations></config>)",
     kPortZero},
    {"XmlPortEmpty", R"(<config key="k" port=""><stations><station id="A"/></stations></config>)",
     kPortZero},
    {"TomlPortZero", "APIKey = \"k\"\nStation = []\nPort = 0\n", kPortZero},
    {"IntervalOneNanosecond", R"({"api_key": "k", "stations": [], "intvl": 1})", kIntervalShort},
    {"IntervalZero", R"({"api_key": "k", "stations": [], "intvl": 0})", kIntervalShort},
    {"IntervalNegative", R"({"api_key": "k", "stations": [], "intvl": -3})", kIntervalShort},
    {"IntervalTwoNanoseconds", R"({"api_key": "k", "stations": [], "intvl": 2})", kOk},
    {"AddrEmpty", R"({"api_key": "k", "stations": [], "addr": ""})", kBadAddr},
    {"AddrHostName", R"({"api_key": "k", "stations": [], "addr": "localhost"})", kBadAddr},
    {"AddrLeadingZero", R"({"api_key": "k", "stations": [], "addr": "127.0.0.01"})", kBadAddr},
    {"AddrBrackets", R"({"api_key": "k", "stations": [], "addr": "[::1]"})", kBadAddr},
    {"AddrZone", R"({"api_key": "k", "stations": [], "addr": "fe80::1%lo"})", kBadAddr},
    {"AddrLoopback6", R"({"api_key": "k", "stations": [], "addr": "::1"})", kOk},
    {"AddrAny4", R"({"api_key": "k", "stations": [], "addr": "0.0.0.0"})", kOk},
    {"EmptyListJson", R"({"api_key": "k", "stations": []})", kOk},
    {"EmptyListYaml", "api_key: k\nstations: []\n", kOk},
    {"EmptyListToml", "APIKey = \"k\"\nStation = []\n", kOk},
    {"XmlStationsWithoutStation", R"(<config key="k"><stations/></config>)", kNoStations},
    {"JsonKeyInOtherCase", R"({"API_KEY": "k", "stations": []})", kOk},
    {"TomlKeyInOtherCase", "apikey = \"k\"\nStation = []\n", kOk},
    {"YamlKeyInOtherCase", "API_KEY: k\nstations: []\n", kNoKey},
    {"NoKeyAndPortZero", R"({"stations": [], "port": 0})", kNoKey + "\n" + kPortZero},
    {"BlankIdIsContent", R"({"api_key": "k", "stations": [{"sta_id": " "}]})", kOk},
    {"JsonNullEntry", R"({"api_key": "k", "stations": [{"sta_id": "A"}, null]})",
     line("Config.Stations[1]", "Stations[1]", "required")},
    {"YamlNullEntry", "api_key: k\nstations:\n  - station_id: A\n  -\n  - station_id: \"\"\n",
     line("Config.Stations[1]", "Stations[1]", "required") + "\n" +
         line("Config.Stations[2].ID", "ID", "required")},
    {"DisabledTlsWithMissingFiles",
     R"({"api_key": "k", "stations": [], "tls": {"enabled": false, "cert": "/nonexistent/c", "ca": ""}})",
     kOk},
    {"EnabledTlsWithoutCert", R"({"api_key": "k", "stations": [], "tls": {"enabled": true}})",
     ErrNoTls.message},
    {"TlsFailureHidesValidation", R"({"tls": {"enabled": true, "ca": ""}})", "empty path"},
    {"BinaryGarbage", std::string("\x00\xFF\xFE\x01garbage\x7F", 12), ErrBadConfig.message},
    {"TruncatedJson", R"({"api_key": "k", "stati)", ErrBadConfig.message},
};
INSTANTIATE_TEST_SUITE_P(Table, LoadTest, testing::ValuesIn(kLoadCases),
                         [](const auto& p) { return p.param.testName; });

// Null in JSON and ~ in YAML count as absent, so both ports get the default 9130. The interval
// default is 15 s, and the 3s given in the second file must survive.
TEST(ParseConfTest, DefaultsFillOnlyAbsentFields) {
  TempDir dir;
  Config conf;
  ASSERT_TRUE(
      parseConf(dir.Write("c.json", R"({"api_key": "k", "stations": [], "port": null})"), conf));
  EXPECT_EQ(conf.PromPort, 9130);
  EXPECT_EQ(conf.RefreshInterval, nanoseconds(15'000'000'000));
  Config yaml;
  ASSERT_TRUE(
      parseConf(dir.Write("c.yaml", "api_key: k\nstations: []\nport: ~\ninterval: 3s\n"), yaml));
  EXPECT_EQ(yaml.PromPort, 9130);
  EXPECT_EQ(yaml.RefreshInterval, nanoseconds(3'000'000'000));
}

TEST(ParseConfTest, ReadFailures) {
  TempDir dir;
  Config conf;
  const std::string missing = dir.path() + "/missing.yaml";
  // The two failures differ in their first word: a missing file fails at opening, while a
  // directory can be opened and fails only when read.
  EXPECT_EQ(parseConf(missing, conf).error().message,
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(parseConf(dir.path(), conf).error().message, "read " + dir.path() + ": is a directory");
}

TEST(ParseConfTest, HugeFileIsRefused) {
  TempDir dir;
  Config conf;
  const std::string path = dir.path() + "/huge";
  // truncate extends the empty file to one byte over the limit without the test having to write
  // that much data.
  ASSERT_EQ(truncate(dir.Write("huge", "").c_str(), static_cast<off_t>(kMaxFileSize + 1)), 0);
  const Result<void> r = parseConf(path, conf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("file too large"), std::string::npos) << r.error().message;
}

// The example configurations shipped in packaging/ all describe the same record.
class ExampleTest : public testing::TestWithParam<std::string> {};
// The port equals the default, so that check cannot tell a value read from one filled in; the 60 s
// interval, unlike the 15 s default, can.
TEST_P(ExampleTest, LoadsToTheSameRecord) {
  Config conf;
  const std::string path = std::string(SKYVANE_SOURCE_DIR) + "/packaging/" + GetParam();
  const Result<void> r = parseConf(path, conf);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(conf.APIKey, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(conf.Stations);
  ASSERT_EQ(conf.Stations->size(), 2u);
  EXPECT_EQ((*conf.Stations)[0].ID, "KCASANFR1234");
  EXPECT_EQ((*conf.Stations)[0].Name, "Home");
  EXPECT_EQ((*conf.Stations)[1].ID, "KCASANFR5678");
  EXPECT_FALSE((*conf.Stations)[1].Name);
  EXPECT_EQ(conf.PromAddr, "127.0.0.1");
  EXPECT_EQ(conf.PromPort, 9130);
  EXPECT_EQ(conf.RefreshInterval, nanoseconds(60'000'000'000));
  EXPECT_FALSE(conf.TlsConfig);
  Config yaml;
  ASSERT_TRUE(parseConf(std::string(SKYVANE_SOURCE_DIR) + "/packaging/skyvane.yaml", yaml));
  // The XML decoder records the name of the root element and YAML has none. It is cleared so that
  // only settings are compared.
  conf.XMLName = {};
  EXPECT_TRUE(confEqual(conf, yaml));
}
INSTANTIATE_TEST_SUITE_P(Formats, ExampleTest,
                         testing::Values("skyvane.json", "skyvane.yaml", "skyvane.xml",
                                         "skyvane.toml"),
                         [](const auto& p) { return p.param.substr(8); });

TEST(ConfEqualTest, FieldByField) {
  Config base;
  base.APIKey = "k";
  base.Stations = std::vector<Station>{{"A", "n"}};
  base.PromPort = 1;
  base.RefreshInterval = nanoseconds(5);
  base.TlsConfig.emplace();
  base.TlsConfig->Enabled = true;
  base.TlsConfig->CertPath = "/c";
  base.TlsConfig->cksumCert = 7;
  EXPECT_TRUE(confEqual(base, base));
  // Each function makes one change to a copy of the base. Setting PromAddr to "" or cksumCA to 0
  // changes only whether the field is present, so absent and empty must not compare equal. A new
  // field that confEqual compares needs an entry here.
  std::vector<void (*)(Config&)> changes = {
      [](Config& c) { c.XMLName.Local = "config"; },
      [](Config& c) { c.APIKey = "j"; },
      [](Config& c) { c.Stations.reset(); },
      [](Config& c) { (*c.Stations)[0].Name.reset(); },
      [](Config& c) {
        c.Stations->push_back({"B", std::nullopt});
      },
      [](Config& c) { c.PromAddr = ""; },
      [](Config& c) { c.PromPort = 2; },
      [](Config& c) { c.RefreshInterval.reset(); },
      [](Config& c) { c.TlsConfig->cksumCert = 8; },
      [](Config& c) { c.TlsConfig->cksumCA = 0; },
      [](Config& c) { c.TlsConfig->CertPath = "/d"; },
      [](Config& c) { c.TlsConfig.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Config other = base;
    changes[i](other);
    // Both directions are checked, because a comparison that walks only the first list would miss
    // the added station one way round.
    EXPECT_FALSE(confEqual(base, other)) << "change " << i;
    EXPECT_FALSE(confEqual(other, base)) << "change " << i;
  }
}

// The root element name alone makes the records differ, so the same settings moved from YAML to
// XML count as a change.
TEST(ConfEqualTest, SameValuesInYamlAndXmlDiffer) {
  TempDir dir;
  Config yaml;
  Config yaml2;
  Config xml;
  const std::string y = dir.Write("c.yaml", "api_key: k\nstations:\n  - station_id: A\n");
  ASSERT_TRUE(parseConf(y, yaml));
  ASSERT_TRUE(parseConf(y, yaml2));
  EXPECT_TRUE(confEqual(yaml, yaml2));
  ASSERT_TRUE(parseConf(
      dir.Write("c.xml", R"(<config key="k"><stations><station id="A"/></stations></config>)"),
      xml));
  EXPECT_FALSE(confEqual(yaml, xml));
  xml.XMLName = {};
  EXPECT_TRUE(confEqual(yaml, xml));
}

// Validation rules on records the decoders cannot produce.
TEST(ValidateTest, RulesNeverReachedThroughTheFile) {
  // The decoded file never gets here in this state, since defaults are filled in during loading.
  // Without them the port and the interval are reported as required, while an absent address and
  // TLS block are fine.
  ConfigDraft d;
  d.APIKey = "k";
  d.Stations.emplace();
  EXPECT_EQ(ValidateDraft(d).error().message,
            line("Config.PromPort", "PromPort", "required") + "\n" +
                line("Config.RefreshInterval", "RefreshInterval", "required"));
  FillDefaults(d);
  EXPECT_TRUE(ValidateDraft(d));
  // The paths are checked although Enabled is not set here. A missing path and a directory both
  // fail the file rule, but /dev/null passes, so the rule does not ask for a regular file.
  d.TlsConfig.emplace();
  d.TlsConfig->CertPath = "/nonexistent/cert.pem";
  d.TlsConfig->KeyPath = "/";
  d.TlsConfig->CaPath = "/dev/null";
  EXPECT_EQ(ValidateDraft(d).error().message,
            line("Config.TlsConfig.CertPath", "CertPath", "file") + "\n" +
                line("Config.TlsConfig.KeyPath", "KeyPath", "file"));
}

}  // namespace
}  // namespace skyvane
