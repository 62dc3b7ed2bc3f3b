/*
 * Runs DecodeXml on literal documents and checks the ConfigDraft. Fields are set as the text is
 * read, so an error keeps what came before it, in contrast to malformed JSON, which writes
 * nothing. Reading ends with the root element, and what follows is ignored. Repeated elements add
 * to the draft: stations are appended, and tls attributes join in one block.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/formats.h"

namespace skyvane {
namespace {

using std::chrono::nanoseconds;

TEST(DecodeXmlTest, FullRecordWithNamespace) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeXml(R"(<?xml version="1.0"?>
<!-- comment -->
<c:config xmlns:c="urn:skyvane" key="k" addr="::1" port=" 8080 " intvl="15000000000" other="x">
  <stations><station id="A" name="N"/><unknown/><station id="B"/></stations>
  <station id="NOT-A-STATION"/>
  <stations><station id=" C "/></stations>
  <tls enabled=" true " certPath="c"/>
  <tls keyPath="k"/>
</c:config>
trailing text <is not read)",
                        d));
  // The name holds the namespace URI and the local name; the prefix c is not kept.
  EXPECT_EQ(d.XMLName, (XMLName{"urn:skyvane", "config"}));
  EXPECT_EQ(d.APIKey, "k");
  // Two come from the first stations element and one from the second; the station directly under
  // the root is not counted.
  ASSERT_EQ(d.Stations->size(), 3u);
  EXPECT_EQ((*d.Stations)[0]->ID, "A");
  EXPECT_EQ((*d.Stations)[0]->Name, "N");
  EXPECT_FALSE((*d.Stations)[1]->Name);
  // Spaces in text attributes are kept, while those around the port and enabled values are
  // ignored.
  EXPECT_EQ((*d.Stations)[2]->ID, " C ");
  EXPECT_EQ(d.PromAddr, "::1");
  EXPECT_EQ(d.PromPort, 8080);
  EXPECT_EQ(d.RefreshInterval, nanoseconds(15'000'000'000));
  EXPECT_TRUE(d.TlsConfig->Enabled);
  EXPECT_EQ(d.TlsConfig->CertPath, "c");
  EXPECT_EQ(d.TlsConfig->KeyPath, "k");  // a repeated tls element reads into the same block
}

TEST(DecodeXmlTest, EmptyAttributesArePresentAndZero) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeXml(
      R"(<config key="" addr="" port="" intvl=""><tls enabled="" caPath=""/></config>)", d));
  EXPECT_EQ(d.PromAddr, "");
  // An empty number reads as zero without an error.
  EXPECT_EQ(d.PromPort, 0);
  EXPECT_EQ(d.RefreshInterval, nanoseconds(0));
  EXPECT_FALSE(d.TlsConfig->Enabled);
  EXPECT_EQ(d.TlsConfig->CaPath, "");
  EXPECT_FALSE(d.Stations);
}

TEST(DecodeXmlTest, StationsWithoutStationLeaveListAbsent) {
  ConfigDraft d;
  ASSERT_TRUE(DecodeXml("<config><stations/></config>", d));
  // The list comes into being with its first station, so an empty element leaves it absent, unlike
  // an empty JSON array.
  EXPECT_FALSE(d.Stations);
}

TEST(DecodeXmlTest, StationsAppendToTheListAlreadyHeld) {
  ConfigDraft d;
  d.Stations.emplace();
  d.Stations->emplace_back(Station{"OLD", std::nullopt});
  ASSERT_TRUE(DecodeXml(R"(<config><stations><station id="A"/></stations></config>)", d));
  ASSERT_EQ(d.Stations->size(), 2u);
  // The new station lands at index 1, behind the one already held; DecodeJson would decode over
  // it.
  EXPECT_EQ((*d.Stations)[1]->ID, "A");
}

struct XmlCase {
  std::string testName;
  std::string xml;
  bool ok;
  std::string apiKey;
  std::optional<std::uint16_t> port;
};
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.testName; }
class XmlFailureTest : public testing::TestWithParam<XmlCase> {};
TEST_P(XmlFailureTest, StopsAtTheErrorKeepingWhatWasSet) {
  const auto& c = GetParam();
  ConfigDraft d;
  EXPECT_EQ(static_cast<bool>(DecodeXml(c.xml, d)), c.ok);
  // Compared on failure too, since the fields kept after an error are what this test is about.
  EXPECT_EQ(d.APIKey, c.apiKey);
  EXPECT_EQ(d.PromPort, c.port);
}
// Attributes take effect in order: key="k" before the bad port survives. A bad port leaves the
// field present and 0. In Truncated the key and port are kept although the root never closes.
// OtherRoot sets nothing, as the element name is checked before its attributes count.
const XmlCase kXmlCases[] = {
    {"BadPortAfterKey", R"(<config key="k" port="80x" addr="a"/>)", false, "k", 0},
    {"SignedPort", R"(<config port="+80"/>)", false, "", 0},
    {"PortTooBig", R"(<config port="65536"/>)", false, "", 0},
    {"IntervalTwoSigns", R"(<config key="k" intvl="+-5"/>)", false, "k", std::nullopt},
    {"IntervalWithUnit", R"(<config key="k" intvl="15s"/>)", false, "k", std::nullopt},
    {"BadEnabled", R"(<config key="k"><tls enabled="yes"/></config>)", false, "k", std::nullopt},
    {"Truncated", R"(<config key="k" port="1"><stations>)", false, "k", 1},
    {"OtherRoot", R"(<settings key="k"/>)", false, "", std::nullopt},
    {"NoElement", "just text", false, "", std::nullopt},
    {"Empty", "", false, "", std::nullopt},
    {"OtherEncoding", R"(<?xml version="1.0" encoding="ISO-8859-1"?><config key="k"/>)", false, "",
     std::nullopt},
    {"EntityDeclaration", R"(<!DOCTYPE config [<!ENTITY a "x">]><config key="&a;"/>)", false, "",
     std::nullopt},
    {"AfterRootIgnored", R"(<config key="k"/><config key="j"/>)", true, "k", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Table, XmlFailureTest, testing::ValuesIn(kXmlCases),
                         [](const auto& p) { return p.param.testName; });

TEST(DecodeXmlTest, TruncatedStationIsDropped) {
  ConfigDraft d;
  EXPECT_FALSE(DecodeXml(R"(<config><stations><station id="A"/><station id="B">)", d));
  ASSERT_TRUE(d.Stations);
  // A station joins the list only once its element is complete: A is closed, B is cut off before
  // its end.
  ASSERT_EQ(d.Stations->size(), 1u);
  EXPECT_EQ((*d.Stations)[0]->ID, "A");
}

TEST(DecodeXmlTest, DeepNestingIsFine) {
  ConfigDraft d;
  std::string text = "<config key=\"k\">";
  // The 50000 nested unknown elements must be skipped without a depth limit or stack exhaustion
  // getting in the way.
  for (int i = 0; i < 50000; ++i) text += "<a>";
  for (int i = 0; i < 50000; ++i) text += "</a>";
  text += "</config>";
  EXPECT_TRUE(DecodeXml(text, d));
  EXPECT_EQ(d.APIKey, "k");
}

}  // namespace
}  // namespace skyvane
