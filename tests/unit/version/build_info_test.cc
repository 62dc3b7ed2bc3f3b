/*
 * Checks how version strings are parsed and how build settings become version numbers, a short
 * form and a printed report. The ParseSemVer table helps to read the Version table: a form the
 * first rejects, such as 1.0.0 without its v, has major, minor and patch 0 in the second. Version
 * returns the info together with an outcome, and the info is filled even when the outcome is a
 * failure. The Detail tests compare the report made from the same kind of settings.
 */
#include "version/build_info.h"

#include <gtest/gtest.h>

#include "version/semver.h"

namespace skyvane::version {
namespace {

struct SemVerCase {
  std::string testName;
  std::string input;
  bool valid;
  std::string canonical;
};
void PrintTo(const SemVerCase& c, std::ostream* os) { *os << c.testName; }
class SemVerTest : public testing::TestWithParam<SemVerCase> {};

TEST_P(SemVerTest, ParsesAndCanonicalises) {
  const auto& c = GetParam();
  const auto got = ParseSemVer(c.input);
  ASSERT_EQ(got.has_value(), c.valid);
  if (got) {
    EXPECT_EQ(got->Canonical(), c.canonical);
  }
}

// Canonical fills missing parts with 0 (v2 gives v2.0.0), keeps the pre-release and drops build
// metadata. A pre-release or build is accepted only after all three numbers, so v1+3 fails. A
// numeric pre-release part may not start with 0, but build metadata may: -0123 fails and +001
// passes.
const std::vector<SemVerCase> kSemVerCases = {
    {"Full", "v1.2.3", true, "v1.2.3"},
    {"MajorOnly", "v2", true, "v2.0.0"},
    {"MajorMinor", "v1.2", true, "v1.2.0"},
    {"Zero", "v0.0.0", true, "v0.0.0"},
    {"PreAndBuild", "v1.0.0-abc1234+3.dirty", true, "v1.0.0-abc1234"},
    {"BuildOnly", "v2.1.7+0.dirty", true, "v2.1.7"},
    {"DottedPre", "v1.0.0-rc.1", true, "v1.0.0-rc.1"},
    {"BuildLeadingZero", "v1.0.0+001", true, "v1.0.0"},
    {"NoV", "1.0.0", false, ""},
    {"LeadingZeroMajor", "v01.0.0", false, ""},
    {"LeadingZeroPatch", "v1.0.00", false, ""},
    {"PreOnShorthand", "v1.2-abc1234+4", false, ""},
    {"BuildOnShorthand", "v1+3", false, ""},
    {"NumericPreLeadingZero", "v1.0.0-0123", false, ""},
    {"EmptyPreIdent", "v1.0.0-a..b", false, ""},
    {"EmptyBuild", "v1.0.0+", false, ""},
    {"BadChar", "v1.0.0-a_b", false, ""},
    {"Trailing", "v1.0.0.1", false, ""},
    {"LoneHyphen", "-", false, ""},
    {"Empty", "", false, ""},
};
INSTANTIATE_TEST_SUITE_P(Table, SemVerTest, testing::ValuesIn(kSemVerCases),
                         [](const auto& p) { return p.param.testName; });

// Varies tag, commit count, dirty flag and time, and fixes the rest. The default time of 86400
// seconds is one day after the Unix epoch, which Detail prints as 1970-01-02 00:00:00. The sudo
// user is empty unless a test sets it afterwards.
BuildSettings settings(std::string tag, std::string commits, std::string dirty,
                       std::string time = "86400") {
  return BuildSettings{"git",
                       std::move(tag),
                       "0123456789abcdef0123456789abcdef01234567",
                       "abc1234",
                       std::move(commits),
                       std::move(dirty),
                       std::move(time),
                       "alice",
                       "",
                       "buildhost"};
}

struct VersionCase {
  std::string testName;
  BuildSettings in;
  bool ok;
  std::string shortVer;
  std::uint64_t major, minor, patch;
  std::string pre, build;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.testName; }
class VersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, Table) {
  const auto& c = GetParam();
  const auto [info, outcome] = Version(c.in);
  EXPECT_EQ(outcome.has_value(), c.ok);
  EXPECT_EQ(info.Short(), c.shortVer);
  EXPECT_EQ(info.Major, c.major);
  EXPECT_EQ(info.Minor, c.minor);
  EXPECT_EQ(info.Patch, c.patch);
  EXPECT_EQ(info.Pre, c.pre);
  EXPECT_EQ(info.Build, c.build);
  EXPECT_TRUE(info.IsDefined());
}

// Must equal the hash written in settings(). It has to be defined above kVersionCases, whose rows
// copy it during static initialisation, which runs in order of definition within a source file.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// v1.2 alone gives 1, 2, 0, but 4 commits make it v1.2-abc1234+4, a form the semver table rejects,
// so the numbers are 0. A dirty flag of 1 counts; true and 01 are taken as clean. An unreadable
// time is accepted with a tag and refused without one. Even untagged, a readable time makes up for
// an unreadable count: x with time 5 succeeds.
const std::vector<VersionCase> kVersionCases = {
    {"TagClean", settings("v1.0.0", "0", "0"), true, "v1.0.0", 1, 0, 0, "", ""},
    {"TagWithCommits", settings("v1.0.0", "3", "0"), true, "v1.0.0-abc1234+3", 1, 0, 0, "abc1234",
     "3"},
    {"TagDirty", settings("v2.1.7", "0", "1"), true, "v2.1.7+0.dirty", 2, 1, 7, "", "0.dirty"},
    {"NoTag", settings("", "0", "0"), true, "git-" + kHash, 0, 0, 0, kHash, ""},
    {"NoTagCommits", settings("", "2", "0"), true, "git-" + kHash + "+2", 0, 0, 0, kHash, "2"},
    {"TagWithoutV", settings("1.0.0", "0", "0"), true, "1.0.0", 0, 0, 0, "", ""},
    {"ShorthandWithCommits", settings("v1.2", "4", "0"), true, "v1.2-abc1234+4", 0, 0, 0, "abc1234",
     "4"},
    {"Shorthand", settings("v1.2", "0", "0"), true, "v1.2", 1, 2, 0, "", ""},
    {"DirtyTrueIsClean", settings("v1.0.0", "0", "true"), true, "v1.0.0", 1, 0, 0, "", ""},
    {"Dirty01IsClean", settings("v1.0.0", "0", "01"), true, "v1.0.0", 1, 0, 0, "", ""},
    {"CountWithBlank", settings("v1.0.0", " 3", "0", ""), true, "v1.0.0", 1, 0, 0, "", ""},
    {"BadTimeTagged", settings("v1.0.0", "0", "0", "soon"), true, "v1.0.0", 1, 0, 0, "", ""},
    {"BadTimeUntagged", settings("", "0", "0", "soon"), false, "git-" + kHash, 0, 0, 0, kHash, ""},
    {"GoodTimeClearsBadCount", settings("", "x", "0", "5"), true, "git-" + kHash, 0, 0, 0, kHash,
     ""},
    {"CountOutOfRange", settings("", "99999999999999999999", "0", ""), false, "git-" + kHash, 0, 0,
     0, kHash, ""},
    {"AllEmpty", BuildSettings{}, true, "-", 0, 0, 0, "", ""},
};
// The prefix makes this suite Table/VersionTest, so the plain tests below that also use the name
// VersionTest form a separate suite and do not mix fixtures.
INSTANTIATE_TEST_SUITE_P(Table, VersionTest, testing::ValuesIn(kVersionCases),
                         [](const auto& p) { return p.param.testName; });

TEST(VersionTest, CountWithBlankIsNotANumber) {
  // A blank in front of the digits is no number: a tagged build still succeeds, count 0.
  const auto [info, outcome] = Version(settings("v1.0.0", " 3", "0"));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(info.PostTagCommits, 0u);
}

TEST(VersionTest, FailureNamesValueAndCause) {
  // No tag is set, because a tagged build succeeds even with an unreadable time, as BadTimeTagged
  // shows.
  const auto [info, outcome] = Version(settings("", "0", "0", "12x"));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("\"12x\""), std::string::npos);
  EXPECT_NE(outcome.error().message.find("invalid syntax"), std::string::npos);
}

TEST(DetailTest, TaggedClean) {
  const auto [info, outcome] = Version(settings("v1.0.0", "0", "0"));
  EXPECT_EQ(info.Detail(),
            "v1.0.0\n\n"
            "====\nSource Control: git\n"
            "Version: v1.0.0\n"
            "# of Commits Since v1.0.0: 0\n"
            "Uncommitted/Unstaged Changes: no (clean build)\n"
            "====\nMajor: 1\nMinor: 0\nPatch: 0\n"
            "====\n"
            "Build User: alice\n"
            "Build Time: 1970-01-02 00:00:00 +0000 UTC\n"
            "Build Host: buildhost\n");
}

TEST(DetailTest, CommitsAfterTagAndSudo) {
  auto s = settings("v1.0.0", "3", "1");
  // With a different sudo user set, that name is printed as the real user and the ordinary build
  // user moves to the sudo line.
  s.buildSudoUser = "bob";
  const auto [info, outcome] = Version(s);
  EXPECT_EQ(info.Detail(),
            "v1.0.0-abc1234+3.dirty\n\n"
            "====\nSource Control: git\n"
            "Version Base: v1.0.0\nCommit Hash: " +
                kHash +
                "\n"
                "# of Commits Since v1.0.0: 3\n"
                "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
                "====\nMajor: 1\nMinor: 0\nPatch: 0\n"
                "====\n"
                "Real Build User: bob\nSudo Build User: alice\n"
                "Build Time: 1970-01-02 00:00:00 +0000 UTC\n"
                "Build Host: buildhost\n");
}

TEST(DetailTest, UntaggedHasNoNumbersAndZeroTime) {
  // An empty time is printed as year 1, not as the Unix epoch. With no tag the commit count is
  // stated against the short hash.
  const auto [info, outcome] = Version(settings("", "0", "0", ""));
  const std::string d = info.Detail();
  EXPECT_NE(
      d.find("Version: (Unversioned)\nCommit Hash: " + kHash + "\n# of Commits Since abc1234: 0\n"),
      std::string::npos);
  EXPECT_EQ(d.find("Major:"), std::string::npos);
  EXPECT_NE(d.find("Build Time: 0001-01-01 00:00:00 +0000 UTC\n"), std::string::npos);
}

TEST(DetailTest, UntaggedNotSemverStillShowsBlockWhenTagged) {
  // The tag lacks its v, so all three numbers are 0, yet their block is still printed, unlike in
  // the untagged report above.
  const auto [info, outcome] = Version(settings("1.0.0", "0", "0"));
  EXPECT_NE(info.Detail().find("====\nMajor: 0\nMinor: 0\nPatch: 0\n"), std::string::npos);
}

TEST(DetailTest, SudoUserSameAsUserGivesOneLine) {
  auto s = settings("v1.0.0", "0", "0");
  s.buildSudoUser = "alice";
  const auto [info, outcome] = Version(s);
  EXPECT_NE(info.Meta().find("Build User: alice\nBuild Time"), std::string::npos);
}

}  // namespace
}  // namespace skyvane::version
