/*
 * Checks the text helpers: case-insensitive comparison, UTF-8 sequence length and in-place
 * replacement. Each helper has its own case struct, a parameterized test that calls it and a table
 * of cases named by testName. Comparison works on ASCII letters alone, while the sequence check
 * judges whole multi-byte forms.
 */
#include "common/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyvane {
namespace {

struct FoldCase {
  std::string testName, a, b;
  // The prefix result holds for b as prefix of a, not the reverse.
  bool equal, aStartsWithB;
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.testName; }
class IgnoreCaseTest : public testing::TestWithParam<FoldCase> {};
TEST_P(IgnoreCaseTest, FoldsAsciiLettersOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  // Equality must not depend on argument order, so the swapped call expects the same result.
  EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
  EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.aStartsWithB);
}
// '@' (0x40) and '`' (0x60) differ by 0x20, just as 'A' and 'a' do, and so do '[' and '{'. Folding
// by that bit without checking for a letter would make NeighboursOfLetters compare equal.
INSTANTIATE_TEST_SUITE_P(
    Table, IgnoreCaseTest,
    testing::ValuesIn(std::vector<FoldCase>{
        {"Same", "Accept", "Accept", true, true},
        {"MixedCase", "content-LENGTH", "Content-Length", true, true},
        {"BothEmpty", "", "", true, true},
        {"EmptyPrefix", "cookie: a=1", "", false, true},
        {"Prefix", "COOKIE: a=1", "cookie:", false, true},
        {"PrefixLongerThanText", "cook", "cookie:", false, false},
        {"DifferentLetter", "Accept", "Except", false, false},
        {"LengthsDiffer", "utf-8", "utf-88", false, false},
        // '@' and '`' sit next to the letters; '[' is 'Z' + 1 and '{' is 'z' + 1.
        {"NeighboursOfLetters", "@[`{", "`{@[", false, false},
        {"DigitsAndPunctuation", "UTF-8", "utf-8", true, true},
        // Bytes above 0x7F never fold, whatever the locale would say ("É" and "é").
        {"NonAsciiNotFolded", "\xC3\x89", "\xC3\xA9", false, false},
        {"NonAsciiSame", "\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true, true},
    }),
    [](const auto& p) { return p.param.testName; });

struct SequenceCase {
  std::string testName, in;
  // Length in bytes of the sequence at the start, or 0 if no valid one begins there.
  std::size_t want;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.testName; }
class Utf8SequenceLengthTest : public testing::TestWithParam<SequenceCase> {};
TEST_P(Utf8SequenceLengthTest, AtStart) {
  EXPECT_EQ(Utf8SequenceLength(GetParam().in, 0), GetParam().want);
}
// The zero cases sit right beside valid ones. E0 9F BF would be U+07FF, which fits in two bytes,
// so it is overlong; ED A0 80 would be U+D800, a surrogate; F4 90 80 80 would be U+110000, one
// past the greatest code point. The Nul case is built with a count because a plain literal would
// give an empty string.
INSTANTIATE_TEST_SUITE_P(Table, Utf8SequenceLengthTest,
                         testing::ValuesIn(std::vector<SequenceCase>{
                             {"Ascii", "a", 1},
                             {"Nul", std::string(1, '\0'), 1},
                             {"LeastTwoByte", "\xC2\x80", 2},
                             {"OverlongTwoByte", "\xC1\xBF", 0},
                             {"LeastThreeByte", "\xE0\xA0\x80", 3},
                             {"OverlongThreeByte", "\xE0\x9F\xBF", 0},
                             {"LastBeforeSurrogates", "\xED\x9F\xBF", 3},
                             {"Surrogate", "\xED\xA0\x80", 0},
                             {"OverlongFourByte", "\xF0\x8F\xBF\xBF", 0},
                             {"Greatest", "\xF4\x8F\xBF\xBF", 4},
                             {"AboveGreatest", "\xF4\x90\x80\x80", 0},
                             {"LeadAboveF4", "\xF5\x80\x80\x80", 0},
                             {"LoneContinuation", "\x80", 0},
                             {"Truncated", "\xE2\x82", 0},
                             {"BadContinuation", "\xE2\x28\xA1", 0},
                         }),
                         [](const auto& p) { return p.param.testName; });

struct ReplaceAllCase {
  std::string testName, text, from, to, want;
};
class ReplaceAllTest : public testing::TestWithParam<ReplaceAllCase> {};
TEST_P(ReplaceAllTest, ReplacesLeftToRight) {
  // A copy, since ReplaceAll changes its argument and the parameter is const.
  std::string s = GetParam().text;
  ReplaceAll(s, GetParam().from, GetParam().to);
  EXPECT_EQ(s, GetParam().want);
}
// The search goes on after the inserted text: replacing "a" by "aa" in "aa" ends at "aaaa" instead
// of matching its own output forever. In "aaa" the match for "aa" is taken at the left, leaving
// "ba".
INSTANTIATE_TEST_SUITE_P(Table, ReplaceAllTest,
                         testing::ValuesIn(std::vector<ReplaceAllCase>{
                             {"Every", "a-key-b-key", "key", "***", "a-***-b-***"},
                             {"EmptyFromChangesNothing", "abc", "", "x", "abc"},
                             {"NeverInsideAReplacement", "aa", "a", "aa", "aaaa"},
                             {"Overlapping", "aaa", "aa", "b", "ba"},
                             {"ToEmpty", "secret=s3cr3t", "s3cr3t", "", "secret="},
                         }),
                         [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane
