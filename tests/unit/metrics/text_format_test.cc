/*
 * Fixes the exact bytes produced by the text helpers: numbers, escaped values, series prefixes,
 * header lines, repaired UTF-8 and the rules for names. The append functions add to a string owned
 * by the caller, and the tables pair an input with its expected output. The registry tests build
 * expected text with AppendSeriesPrefix, so here its format is checked against literal strings.
 */
#include "metrics/text_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace skyvane::metrics {
namespace {

struct FloatCase {
  std::string testName;
  double value;
  std::string want;
};
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.testName; }

class AppendFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(AppendFloatTest, WritesShortestGoStyle) {
  // Starting with an x shows that AppendFloat adds to the string and does not replace it.
  std::string out = "x";
  AppendFloat(out, GetParam().value);
  EXPECT_EQ(out, "x" + GetParam().want);
}

// Exponents are used from 1e6 upwards and below 1e-4: 999999 stays plain, 1234567 becomes
// 1.234567e+06, 0.0001 stays plain and 1e-5 becomes 1e-05. An exponent has a sign and at least two
// digits. The digits are the fewest that read back as the same double, so 0.1 stays short while
// 0.30000000000000004 needs all of its own. Negative zero keeps its sign.
const FloatCase kFloatCases[] = {
    {"Zero", 0.0, "0"},
    {"NegativeZero", -0.0, "-0"},
    {"One", 1.0, "1"},
    {"MinusOne", -1.0, "-1"},
    {"Tenth", 0.1, "0.1"},
    {"Decimal", 12.5, "12.5"},
    {"NegativeDecimal", -3.14159, "-3.14159"},
    {"JustBelowMillion", 999999.0, "999999"},
    {"HundredThousand", 100000.0, "100000"},
    {"Million", 1e6, "1e+06"},
    {"SevenDigits", 1234567.0, "1.234567e+06"},
    {"TenThousandth", 0.0001, "0.0001"},
    {"SmallFraction", 0.00012, "0.00012"},
    {"HundredThousandth", 1e-5, "1e-05"},
    {"SmallWithDigits", 1.5e-5, "1.5e-05"},
    {"Large", 1e21, "1e+21"},
    {"ThreeDigitExponent", 1e100, "1e+100"},
    {"Max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"Denormal", 5e-324, "5e-324"},
    {"Uint64Max", 18446744073709551615.0, "1.8446744073709552e+19"},
    {"RoundTrip", 0.30000000000000004, "0.30000000000000004"},
    {"Timestamp", 1734300000.123, "1.734300000123e+09"},
    {"PositiveInfinity", std::numeric_limits<double>::infinity(), "+Inf"},
    {"NegativeInfinity", -std::numeric_limits<double>::infinity(), "-Inf"},
    {"NaN", std::nan(""), "NaN"},
};
INSTANTIATE_TEST_SUITE_P(Table, AppendFloatTest, testing::ValuesIn(kFloatCases),
                         [](const auto& p) { return p.param.testName; });

struct EscapeCase {
  std::string testName;
  std::string in;
  std::string wantLabel;
  // Differs from the label form for quotes, which stay as they are because help text is not
  // enclosed in quotes.
  std::string wantHelp;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.testName; }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, LabelValueAndHelp) {
  std::string label;
  AppendEscapedLabelValue(label, GetParam().in);
  EXPECT_EQ(label, GetParam().wantLabel);
  std::string help;
  AppendEscapedHelp(help, GetParam().in);
  EXPECT_EQ(help, GetParam().wantHelp);
}

// The backslash has to be escaped along with the line feed; otherwise a backslash followed by n
// could not be told from an escaped line feed. Tabs and UTF-8 bytes pass through.
const EscapeCase kEscapeCases[] = {
    {"Plain", "Backyard 2", "Backyard 2", "Backyard 2"},
    {"Backslash", "a\\b", "a\\\\b", "a\\\\b"},
    {"Quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"LineFeed", "a\nb", "a\\nb", "a\\nb"},
    {"Tab", "a\tb", "a\tb", "a\tb"},
    {"Utf8", "Z\xC3\xBCrich", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
    {"Empty", "", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, EscapeTest, testing::ValuesIn(kEscapeCases),
                         [](const auto& p) { return p.param.testName; });

TEST(TextFormatTest, SeriesPrefixWithAndWithoutLabel) {
  std::string out;
  AppendSeriesPrefix(out, "thermals_outdoor_temp", "station", "a\"b");
  EXPECT_EQ(out, "thermals_outdoor_temp{station=\"a\\\"b\"} ");
  out.clear();
  // An empty label name leaves out the braces. The trailing space belongs to the prefix, so the
  // value can follow directly.
  AppendSeriesPrefix(out, "skyvane_fetch_duration_seconds", "", "");
  EXPECT_EQ(out, "skyvane_fetch_duration_seconds ");
}

// A raw line feed in the help would end the HELP line early and leave the rest as a line of its
// own.
TEST(TextFormatTest, HeaderEscapesHelp) {
  std::string out;
  AppendTextHeader(out, "a_total", "one\\two\nthree", MetricType::Counter);
  EXPECT_EQ(out, "# HELP a_total one\\\\two\\nthree\n# TYPE a_total counter\n");
}

struct Utf8Case {
  std::string testName;
  std::string in;
  std::string want;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.testName; }
class ToValidUtf8Test : public testing::TestWithParam<Utf8Case> {};
TEST_P(ToValidUtf8Test, ReplacesInvalidBytes) {
  EXPECT_EQ(ToValidUtf8(GetParam().in), GetParam().want);
}
// Each rejected byte becomes its own U+FFFD (EF BF BD), not one for the whole sequence: the
// truncated E2 82 gives two, the surrogate ED A0 80 three, and F4 90 80 80, which lies above
// U+10FFFF, four.
const Utf8Case kUtf8Cases[] = {
    {"Ascii", "KXYZ1", "KXYZ1"},
    {"TwoByte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"FourByte", "\xF0\x9F\x8C\xA7", "\xF0\x9F\x8C\xA7"},
    {"Latin1Byte", "caf\xE9", "caf\xEF\xBF\xBD"},
    {"Truncated", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"AboveMax", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};
INSTANTIATE_TEST_SUITE_P(Table, ToValidUtf8Test, testing::ValuesIn(kUtf8Cases),
                         [](const auto& p) { return p.param.testName; });

// A colon is accepted in a metric name but not in a label name, and a label name may not start
// with two underscores.
TEST(TextFormatTest, NameValidity) {
  EXPECT_TRUE(IsValidMetricName("thermals_outdoor_temp"));
  EXPECT_TRUE(IsValidMetricName("a:b_c1"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_FALSE(IsValidMetricName("1abc"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_TRUE(IsValidLabelName("station"));
  EXPECT_FALSE(IsValidLabelName("__name"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
  EXPECT_FALSE(IsValidLabelName(""));
}

}  // namespace
}  // namespace skyvane::metrics
