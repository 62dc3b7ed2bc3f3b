/*
 * Checks canonizePath, which rewrites a path in place to an absolute one without dot parts,
 * doubled slashes or a leading tilde. Expected values come from the running process and the user
 * database, so the tests hold for whichever user and directory they run in.
 */
#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "temp_dir.h"

namespace skyvane {
namespace {

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// getpwuid may reuse its storage on the next call, so the result is copied into a string at once.
std::string homeOf(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_dir : "";
}

std::string userName() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

struct PathCase {
  std::string testName;
  std::string in;
  std::string want;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.testName; }
class CanonizePathTest : public testing::TestWithParam<PathCase> {};
TEST_P(CanonizePathTest, Canonical) {
  std::string p = GetParam().in;
  ASSERT_TRUE(canonizePath(p));
  EXPECT_EQ(p, GetParam().want);
}
// In the root directory the prefix is dropped, since "/" + "/b" would give "//b". A tilde is
// expanded only at the start of a path.
INSTANTIATE_TEST_SUITE_P(
    Table, CanonizePathTest,
    testing::Values(PathCase{"Root", "/", "/"}, PathCase{"RootDotDot", "/../..", "/"},
                    PathCase{"Clean", "//a/./b//c/../d/", "/a/b/d"},
                    PathCase{"Relative", "a/../b", cwd() == "/" ? "/b" : cwd() + "/b"},
                    PathCase{"Dot", ".", cwd()}, PathCase{"Home", "~", homeOf(getuid())},
                    PathCase{"HomeSlash", "~/x/../y", homeOf(getuid()) + "/y"},
                    PathCase{"NamedHome", "~" + userName() + "/x", homeOf(getuid()) + "/x"},
                    PathCase{"RootHome", "~root", homeOf(0)},
                    PathCase{"TildeInside", "/a/~/b", "/a/~/b"}),
    [](const auto& p) { return p.param.testName; });

TEST(CanonizePathTest, Failures) {
  std::string empty;
  EXPECT_EQ(canonizePath(empty).error().message, "empty path");
  std::string unknown = "~no-such-user-skyvane/x";
  EXPECT_EQ(canonizePath(unknown).error().message, "user: unknown user no-such-user-skyvane");
  EXPECT_EQ(unknown, "~no-such-user-skyvane/x");  // untouched on failure
}

}  // namespace
}  // namespace skyvane
