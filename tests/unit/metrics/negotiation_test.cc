/*
 * Checks the two choices made from a scrape request's headers: the metrics format with its content
 * type, and whether the answer is gzip-compressed. Both halves work the same way: a table row
 * holds the header input and the expected outcome, and one parameterized test body runs once for
 * each row. The rows share no state, so their order is free, and covering a new header form takes
 * only a new row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/format.h"

namespace skyvane::metrics {
namespace {

// Expected wherever plain text is the outcome and no known escaping was read. The version is
// fixed: a request for text/plain;version=1.0.0 is still answered with 0.0.4.
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";

// The content type is compared as a whole string, so parameter order and the blank after each
// semicolon matter.
struct AcceptCase {
  std::string testName;
  std::string accept;
  Format want;
  std::string wantContentType;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AcceptCase. Without it, a failure would show the struct as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.testName; }

class NegotiateFormatTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(NegotiateFormatTest, ChoosesFormatAndContentType) {
  const NegotiatedFormat got = NegotiateFormat(GetParam().accept);
  EXPECT_EQ(got.format, GetParam().want);
  EXPECT_EQ(got.contentType, GetParam().wantContentType);
}

// Higher quality wins over position: at q=0.3 for text and q=0.7 for delimited, the second entry
// is chosen. A tie at 0.5 keeps the first, and q=abc counts as zero, so text at 0.1 wins. Escaping
// is picked up from entries that are examined but not chosen: dots followed by values ends as
// values, while an entry after the chosen one no longer changes it.
const AcceptCase kAcceptCases[] = {
    {"NoHeader", "", Format::Text, kText},
    {"TextPlain", "text/plain", Format::Text, kText},
    {"TextVersion004", "text/plain;version=0.0.4", Format::Text, kText},
    {"TextOtherVersionFallsBackToText", "text/plain;version=1.0.0", Format::Text, kText},
    {"OpenMetricsOnly", "application/openmetrics-text;version=1.0.0", Format::Text, kText},
    {"Delimited",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
     Format::ProtoDelimited, kDelimited},
    {"DelimitedWithBlanks",
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
     Format::ProtoDelimited, kDelimited},
    {"ProtoText",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
     Format::ProtoText,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
     "escaping=underscores"},
    {"ProtoCompactText",
     "application/"
     "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
     Format::ProtoCompactText,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
     "encoding=compact-text; "
     "escaping=underscores"},
    {"ProtoWithoutProtoParam", "application/vnd.google.protobuf;encoding=delimited", Format::Text,
     kText},
    {"ProtoUnknownEncodingGoesOn",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json,text/"
     "plain",
     Format::Text, kText},
    {"QualityBeforeOrder",
     "text/plain;version=0.0.4;q=0.3,"
     "application/"
     "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
     Format::ProtoDelimited, kDelimited},
    {"EqualQualityKeepsOrder",
     "text/plain;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
     "encoding=delimited;q=0.5",
     Format::Text, kText},
    {"BadQualityIsZero",
     "application/"
     "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=abc,"
     "text/plain;q=0.1",
     Format::Text, kText},
    {"PrometheusServerHeader",
     "application/"
     "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
     "text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
     Format::ProtoDelimited, kDelimited},
    {"EscapingAllowUtf8", "text/plain;version=0.0.4;escaping=allow-utf-8", Format::Text,
     "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
    {"EscapingUnknownIgnored", "text/plain;escaping=bogus", Format::Text, kText},
    {"EscapingFromEarlierExaminedEntry",
     "application/openmetrics-text;escaping=dots,"
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
     Format::ProtoDelimited,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
     "encoding=delimited; "
     "escaping=dots"},
    {"EscapingAfterDecisionIgnored", "text/plain,application/openmetrics-text;escaping=values",
     Format::Text, kText},
    {"EscapingLastExaminedWins",
     "application/openmetrics-text;escaping=dots,application/json;escaping=values", Format::Text,
     "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
    {"WildcardOnly", "*/*", Format::Text, kText},
    {"CaseMatters", "Text/Plain", Format::Text, kText},
};
// The name function supplies the last part of each test's name, so testName must be unique in its
// table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, NegotiateFormatTest, testing::ValuesIn(kAcceptCases),
                         [](const auto& p) { return p.param.testName; });

struct EncodingCase {
  std::string testName;
  // One element per header line, each holding a comma-separated list. The views don't own their
  // text, so rows must use string literals or other storage that outlives the tests.
  std::vector<std::string_view> acceptEncoding;
  bool wantGzip;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.testName; }

class NegotiateGzipTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(NegotiateGzipTest, ChoosesCompression) {
  EXPECT_EQ(NegotiateGzip(GetParam().acceptEncoding), GetParam().wantGzip);
}

// Gzip must be listed by name with a quality above zero and strictly above that of a listed
// identity: 1 against 1 gives false, 0.2 against 0 gives true. A parameter other than q, or a
// malformed quality, ends the reading but keeps earlier entries. So "gzip, br;level=1" compresses,
// while "br;level=1, gzip" never reaches gzip. When q is repeated the last one counts: 0.5 then 0
// gives false.
const EncodingCase kEncodingCases[] = {
    {"NoHeader", {}, false},
    {"Gzip", {"gzip"}, true},
    {"GzipIdentity", {"gzip, identity"}, false},
    {"Star", {"*"}, false},
    {"Brotli", {"br"}, false},
    {"Capitals", {"GZIP"}, false},
    {"GzipPreferred", {"gzip;q=1.0, identity;q=0.5"}, true},
    {"IdentityPreferred", {"gzip;q=0.5, identity"}, false},
    {"CurlStyle", {"deflate, gzip"}, true},
    {"GzipZero", {"gzip;q=0"}, false},
    {"StarZero", {"*;q=0"}, false},
    {"StarLowGzipHigh", {"*;q=0.1, gzip;q=0.9"}, true},
    {"IdentityZeroGzipLow", {"identity;q=0, gzip;q=0.2"}, true},
    {"OtherParameterStopsReading", {"br;level=1, gzip"}, false},
    {"EntriesBeforeBadParameterCount", {"gzip, br;level=1"}, true},
    {"MalformedQualityStops", {"deflate;q=2, gzip"}, false},
    {"SpacesAroundQuality", {"gzip ; q=0.8 , identity ; q=0.5"}, true},
    {"SecondHeaderLine", {"br", "gzip"}, true},
    {"EmptyValue", {""}, false},
    // Parameters in every order: only entries with no parameter but q count.
    {"QualityOnly", {"gzip;q=0.5"}, true},
    {"QualityThenOther", {"gzip;q=0.5;x=1"}, false},
    {"OtherThenQuality", {"gzip;x=1;q=0.5"}, false},
    {"OtherOnly", {"gzip;level=1"}, false},
    {"QualityThenOtherSpaced", {"gzip ; q=0.5 ; x=1"}, false},
    {"QualityTwice", {"gzip;q=0.5;q=0.7"}, true},
    {"QualityTwiceLastZero", {"gzip;q=0.5;q=0"}, false},
    {"EmptyParameterAfterQuality", {"gzip;q=0.5;"}, false},
    {"QualityWithJunk", {"gzip;q=0.5x"}, false},
    {"EntryBeforeQualityThenOther", {"gzip, identity;q=0.5;x=1"}, true},
    {"StopBeforeLaterGzip", {"identity;q=0.1;x=1, gzip"}, false},
};
INSTANTIATE_TEST_SUITE_P(Table, NegotiateGzipTest, testing::ValuesIn(kEncodingCases),
                         [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::metrics
