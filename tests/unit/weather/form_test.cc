/*
 * Checks the text functions behind the request URL and the hiding of the key in it: FormEncode
 * escapes one value, BuildQuery and BuildStationUrl join the encoded values, and MaskApiKey and
 * Scrub take the key out again. Tables cover the encoding and the masking, single tests the rest.
 */
#include "weather/form.h"

#include <string>

#include <gtest/gtest.h>

namespace skyvane::weather {
namespace {

struct EncodeCase {
  std::string testName, in, want;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.testName; }

class FormEncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncodeTest, Encodes) { EXPECT_EQ(FormEncode(GetParam().in), GetParam().want); }

// Letters, digits and - _ . ~ pass unchanged, a blank becomes a plus, and other bytes become %
// with two capital hex digits. The Nul row gives its length of 3 because the literal would
// otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(Table, FormEncodeTest,
                         testing::ValuesIn(std::vector<EncodeCase>{
                             {"Unreserved", "AZaz09-_.~", "AZaz09-_.~"},
                             {"BlankIsPlus", "a b", "a+b"},
                             {"Ampersand", "AB 12&x", "AB+12%26x"},
                             {"ReservedBytes", "=?/#%+", "%3D%3F%2F%23%25%2B"},
                             {"UpperCaseHex", "\x1f\x7f", "%1F%7F"},
                             {"Utf8Bytes", "\xc3\xa9", "%C3%A9"},
                             {"Empty", "", ""},
                             {"Nul", std::string("a\0b", 3), "a%00b"},
                         }),
                         [](const auto& p) { return p.param.testName; });

TEST(BuildQueryTest, FiveParametersInNameOrder) {
  EXPECT_EQ(BuildQuery("k3y", "AB 12&x"),
            "apiKey=k3y&format=json&numericPrecision=decimal&stationId=AB+12%26x&units=m");
}

TEST(BuildQueryTest, KeyIsEncodedToo) {
  EXPECT_EQ(BuildStationUrl("https://h/p", "a&b c", "S"),
            "https://h/p?apiKey=a%26b+c&format=json&numericPrecision=decimal&stationId=S&units=m");
}

struct MaskCase {
  std::string testName, in, want;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.testName; }

class MaskApiKeyTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskApiKeyTest, Masks) { EXPECT_EQ(MaskApiKey(GetParam().in), GetParam().want); }

// The name must start the text or follow ? or &, so myapiKey stays as it is. The value ends at &,
// # or a quote, and even an empty one gets the full mask.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskApiKeyTest,
    testing::ValuesIn(std::vector<MaskCase>{
        {"FirstParameter", "https://h/p?apiKey=SECRET&format=json",
         "https://h/p?apiKey=********************&format=json"},
        {"LastParameter", "https://h/p?x=1&apiKey=SECRET",
         "https://h/p?x=1&apiKey=********************"},
        {"InsideQuotes", "Get \"https://h/p?apiKey=SECRET\": refused",
         "Get \"https://h/p?apiKey=********************\": refused"},
        {"EmptyValue", "https://h/p?apiKey=&units=m",
         "https://h/p?apiKey=********************&units=m"},
        {"Twice", "?apiKey=a&apiKey=b", "?apiKey=********************&apiKey=********************"},
        {"Fragment", "?apiKey=a#frag", "?apiKey=********************#frag"},
        {"OtherNameEndingInApiKey", "?myapiKey=a", "?myapiKey=a"},
        {"NoQuery", "no url here", "no url here"},
        {"RequestUri", "apiKey=a&units=m", "apiKey=********************&units=m"},
    }),
    [](const auto& p) { return p.param.testName; });

// A slash is %2F when encoded, so the key has two spellings and both must go, even outside a URL.
TEST(ScrubTest, RemovesRawAndEncodedKeyAnywhere) {
  EXPECT_EQ(Scrub("echo SECRETKEY/1 and SECRETKEY%2F1", "SECRETKEY/1"),
            "echo ******************** and ********************");
}

// Replacing a one-letter key everywhere would also hit the first word and the a in apiKey, so only
// the parameter's value is masked.
TEST(ScrubTest, ShortKeysAreMaskedInUrlsOnly) {
  EXPECT_EQ(Scrub("a b ?apiKey=a", "a"), "a b ?apiKey=********************");
}

}  // namespace
}  // namespace skyvane::weather
