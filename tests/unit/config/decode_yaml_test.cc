/*
 * Feeds YAML text to DecodeYaml and checks both its verdict and what it leaves in a ConfigDraft.
 * Drafts are often filled beforehand, so that a reset, a kept value and a merge can be told apart.
 * Optional fields such as the port distinguish absent from zero. One table covers single port and
 * interval values; the other tests cover whole documents, key matching, nested blocks and deep
 * nesting.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/formats.h"

namespace skyvane {
namespace {

using std::chrono::nanoseconds;

// The draft is filled first because a fresh one would pass even if DecodeYaml touched nothing. The
// last text is a lone UTF-8 byte order mark, which counts as no document too.
TEST(DecodeYamlTest, NoDocumentResetsTheRecord) {
  for (const char* text :
       {"", "  \n\t\n", "# only a comment\n", "---\n", "--- # c\n...\n", "\xEF\xBB\xBF"}) {
    ConfigDraft d;
    d.APIKey = "k";
    d.XMLName = {"ns", "config"};
    d.PromPort = 1;
    EXPECT_TRUE(DecodeYaml(text, d)) << text;
    EXPECT_EQ(d.APIKey, "") << text;
    EXPECT_EQ(d.XMLName, XMLName{}) << text;
    EXPECT_FALSE(d.PromPort) << text;
  }
}

// An explicit null document, ~, is refused, unlike the empty texts above. The kept key shows that
// a refusal at this level comes before any reset of the record.
TEST(DecodeYamlTest, UnparseableOrNonMappingWritesNothing) {
  for (const char* text : {"[a, b]", "just text", "~", "a: [", "a: b\n c: d\n- e", "--- 5\n"}) {
    ConfigDraft d;
    d.APIKey = "kept";
    EXPECT_FALSE(DecodeYaml(text, d)) << text;
    EXPECT_EQ(d.APIKey, "kept") << text;
  }
}

// Duplicates are refused at the top level, inside the tls block and inside a list entry. The first
// value does not survive either: after api_key a and then b the key is still empty.
TEST(DecodeYamlTest, RepeatedKeyIsRefused) {
  for (const char* text : {"api_key: a\napi_key: b\n", "tls: {cert: a, cert: b}\n",
                           "stations:\n  - {station_id: a, station_id: b}\n"}) {
    ConfigDraft d;
    EXPECT_FALSE(DecodeYaml(text, d)) << text;
    EXPECT_EQ(d.APIKey, "") << text;
    EXPECT_FALSE(d.TlsConfig) << text;
  }
}

TEST(DecodeYamlTest, FullRecordAndFirstDocumentOnly) {
  ConfigDraft d;
  // The second document is broken on purpose. Success therefore needs decoding to end with the
  // first document, and api_key must not become "second".
  ASSERT_TRUE(DecodeYaml(R"(api_key: 12345
stations:
  - station_id: A
    name: true
  -
  - station_id: C
addr: 0.0.0.0
port: 8080
interval: 1m30s
tls:
  enabled: true
  cert: c
---
api_key: second
: [unparsed
)",
                         d));
  EXPECT_EQ(d.APIKey, "12345");  // a number is taken as its text
  ASSERT_EQ(d.Stations->size(), 3u);
  EXPECT_EQ((*d.Stations)[0]->Name, "true");
  EXPECT_FALSE((*d.Stations)[1]);  // an item without value
  EXPECT_EQ((*d.Stations)[2]->ID, "C");
  EXPECT_EQ(d.PromAddr, "0.0.0.0");
  EXPECT_EQ(d.PromPort, 8080);
  // 1m30s is 60 s + 30 s = 90 s, held as 90,000,000,000 ns.
  EXPECT_EQ(d.RefreshInterval, nanoseconds(90'000'000'000));
  EXPECT_TRUE(d.TlsConfig->Enabled);
  EXPECT_EQ(d.TlsConfig->CertPath, "c");
}

// The port and interval are what the draft must hold afterwards; nullopt means the field stays
// unset, also when decoding fails.
struct YamlCase {
  std::string testName;
  std::string yaml;
  bool ok;
  std::optional<std::uint16_t> port;
  std::optional<nanoseconds> interval;
};
void PrintTo(const YamlCase& c, std::ostream* os) { *os << c.testName; }
class YamlValueTest : public testing::TestWithParam<YamlCase> {};
TEST_P(YamlValueTest, PortAndInterval) {
  const auto& c = GetParam();
  ConfigDraft d;
  EXPECT_EQ(static_cast<bool>(DecodeYaml(c.yaml, d)), c.ok);
  EXPECT_EQ(d.PromPort, c.port);
  EXPECT_EQ(d.RefreshInterval, c.interval);
}
// Fractions are cut off, so 9000.7 gives 9000, and 0x50 is 5 * 16 = 80. 65536 is one above what 16
// bits hold. Null or a missing value succeeds and leaves the field absent. An interval needs text
// with a unit, except a quoted "0". The last case reports failure yet still stores 2s, so a caller
// must not take a failed decode for an untouched draft.
const YamlCase kYamlCases[] = {
    {"PortInteger", "port: 9000", true, 9000, std::nullopt},
    {"PortFractionDropped", "port: 9000.7", true, 9000, std::nullopt},
    {"PortQuotedNumber", "port: \"9130\"", true, 9130, std::nullopt},
    {"PortQuotedFraction", "port: '80.5'", true, 80, std::nullopt},
    {"PortHex", "port: 0x50", true, 80, std::nullopt},
    {"PortTooBig", "port: 65536", false, std::nullopt, std::nullopt},
    {"PortNegative", "port: -1", false, std::nullopt, std::nullopt},
    {"PortNaN", "port: .nan", false, std::nullopt, std::nullopt},
    {"PortWord", "port: http", false, std::nullopt, std::nullopt},
    {"PortBool", "port: true", false, std::nullopt, std::nullopt},
    {"PortNull", "port: null", true, std::nullopt, std::nullopt},
    {"PortNoValue", "port:", true, std::nullopt, std::nullopt},
    {"IntervalText", "interval: 15s", true, std::nullopt, nanoseconds(15'000'000'000)},
    {"IntervalMicroSign", "interval: 3\xC2\xB5s", true, std::nullopt, nanoseconds(3000)},
    {"IntervalQuotedZero", "interval: \"0\"", true, std::nullopt, nanoseconds(0)},
    {"IntervalNumberRefused", "interval: 15", false, std::nullopt, std::nullopt},
    {"IntervalFloatRefused", "interval: 1.5", false, std::nullopt, std::nullopt},
    {"IntervalNoUnit", "interval: \"15\"", false, std::nullopt, std::nullopt},
    {"IntervalNegative", "interval: -1s", true, std::nullopt, nanoseconds(-1'000'000'000)},
    {"MisfitDoesNotStopOthers", "port: x\ninterval: 2s", false, std::nullopt,
     nanoseconds(2'000'000'000)},
};
INSTANTIATE_TEST_SUITE_P(Table, YamlValueTest, testing::ValuesIn(kYamlCases),
                         [](const auto& p) { return p.param.testName; });

// Decoding still succeeds: a key in another case is an unknown key, and unknown keys are ignored
// without an error.
TEST(DecodeYamlTest, KeysMatchExactlyOnly) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeYaml("API_KEY: k\nPort: 1\n", d));
  EXPECT_EQ(d.APIKey, "");
  EXPECT_FALSE(d.PromPort);
}

TEST(DecodeYamlTest, TlsBlockIsDecodedOnACopyOfTheEarlierOne) {
  ConfigDraft d;
  d.TlsConfig.emplace();
  d.TlsConfig->CaPath = "earlier";
  ASSERT_TRUE(DecodeYaml("tls:\n  cert: c\n", d));
  EXPECT_EQ(d.TlsConfig->CaPath, "earlier");
  EXPECT_EQ(d.TlsConfig->CertPath, "c");
  // A misfit inside the block leaves the whole block as it was.
  EXPECT_FALSE(DecodeYaml("tls:\n  cert: new\n  enabled: maybe\n", d));
  EXPECT_EQ(d.TlsConfig->CertPath, "c");
  // An explicit null removes the earlier block, whereas a mapping is merged into it.
  EXPECT_TRUE(DecodeYaml("tls: null", d));
  EXPECT_FALSE(d.TlsConfig);
}

TEST(DecodeYamlTest, StationListIsBuiltAnew) {
  ConfigDraft d;
  d.Stations.emplace();
  // The old entry has a name and the new one does not, so a name left over in the result would
  // show that entries were decoded over old ones.
  d.Stations->emplace_back(Station{"OLD", "n"});
  ASSERT_TRUE(DecodeYaml("stations:\n  - station_id: A\n", d));
  ASSERT_EQ(d.Stations->size(), 1u);
  EXPECT_EQ((*d.Stations)[0]->ID, "A");
  EXPECT_FALSE((*d.Stations)[0]->Name);
  // A misfit entry leaves the list as it was.
  EXPECT_FALSE(DecodeYaml("stations:\n  - station_id: B\n  - plain\n", d));
  EXPECT_EQ((*d.Stations)[0]->ID, "A");
  // An empty list is stored as present, which matters because validation accepts an empty list but
  // not an absent one.
  EXPECT_TRUE(DecodeYaml("stations: []", d));
  EXPECT_TRUE(d.Stations->empty());
}

TEST(DecodeYamlTest, JsonTextReadAsFlowMapping) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeYaml(
      R"({"api_key": "k", "stations": [{"sta_id": "A"}], "port": "9130", "intvl": 5})", d));
  EXPECT_EQ(d.APIKey, "k");
  ASSERT_EQ(d.Stations->size(), 1u);
  // sta_id and intvl are not YAML keys here, so the station exists with an empty ID and the
  // interval stays absent.
  EXPECT_EQ((*d.Stations)[0]->ID, "");
  EXPECT_EQ(d.PromPort, 9130);
  EXPECT_FALSE(d.RefreshInterval);
}

// Nesting this deep could exhaust the stack of a parser or tree walk that recurses without a
// limit. The flow form must be refused; the block form, one space deeper per line, only has to
// return.
TEST(DecodeYamlTest, DeepNestingFailsCleanly) {
  ConfigDraft d;
  EXPECT_FALSE(DecodeYaml("x: " + std::string(100000, '['), d));
  std::string block = "x:\n";
  for (int i = 0; i < 5000; ++i)
    block += std::string(static_cast<std::size_t>(i + 1), ' ') + "- \n";
  (void)DecodeYaml(block, d);  // must return, whatever it says
}

}  // namespace
}  // namespace skyvane
