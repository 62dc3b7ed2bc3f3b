/*
 * Checks how a request target becomes a path that can be routed, and how a path is written back in
 * escaped form. Two tables drive the parameterized suites: one feeds CleanPath, the other
 * ParseTarget, and each row becomes a test of its own. The remaining tests call EscapePath,
 * Request::Header and Router::Serve directly, without a socket.
 */
#include "http/path.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace skyvane::http {
namespace {

struct CleanCase {
  std::string testName;
  std::string in;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.testName; }
class CleanPathTest : public testing::TestWithParam<CleanCase> {};
TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }
// A final slash survives but a final dot segment leaves none: "/a/b/../" drops b and gives "/a/",
// while "/metrics/." gives "/metrics".
const std::vector<CleanCase> kCleanCases = {
    {"Empty", "", "/"},
    {"Root", "/", "/"},
    {"Clean", "/metrics", "/metrics"},
    {"TrailingSlashKept", "/metrics/", "/metrics/"},
    {"DoubleSlash", "//metrics", "/metrics"},
    {"InnerDoubleSlash", "/a//b", "/a/b"},
    {"Dot", "/./metrics", "/metrics"},
    {"TrailingDot", "/metrics/.", "/metrics"},
    {"DotDot", "/a/../metrics", "/metrics"},
    {"DotDotAboveRoot", "/../../metrics", "/metrics"},
    {"DotDotTrailingSlash", "/a/b/../", "/a/"},
    {"OnlyDots", "/./..", "/"},
    {"NoLeadingSlash", "metrics", "/metrics"},
    {"DotsInName", "/a..b/.c", "/a..b/.c"},
};
// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CleanPathTest, testing::ValuesIn(kCleanCases),
                         [](const auto& p) { return p.param.testName; });

struct TargetCase {
  std::string testName;
  std::string target;
  bool ok;
  std::string path, rawQuery;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.testName; }
class ParseTargetTest : public testing::TestWithParam<TargetCase> {};
TEST_P(ParseTargetTest, Splits) {
  const auto& c = GetParam();
  const auto got = ParseTarget(c.target);
  // Must stop the test on a mismatch, since got is dereferenced below.
  ASSERT_EQ(got.has_value(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(got->path, c.path);
  EXPECT_EQ(got->rawQuery, c.rawQuery);
}
// The path is unescaped, so "/a%2Fb" and "/a/b" come out alike.
const std::vector<TargetCase> kTargetCases = {
    {"Origin", "/metrics", true, "/metrics", ""},
    {"Query", "/metrics?a=1&b", true, "/metrics", "a=1&b"},
    {"EmptyQuery", "/metrics?", true, "/metrics", ""},
    {"Escapes", "/metric%73", true, "/metrics", ""},
    {"EscapedSlash", "/a%2Fb", true, "/a/b", ""},
    {"Absolute", "http://example.test:9130/metrics?x", true, "/metrics", "x"},
    {"AbsoluteNoPath", "http://example.test", true, "", ""},
    {"BadEscape", "/metric%7", false, "", ""},
    {"BadHex", "/%zz", false, "", ""},
    {"Authority", "example.test:443", false, "", ""},
    {"Empty", "", false, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, ParseTargetTest, testing::ValuesIn(kTargetCases),
                         [](const auto& p) { return p.param.testName; });

TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // A literal percent sign becomes %25, so escaping an already escaped path would escape it twice.
  EXPECT_EQ(EscapePath("/a b?c#d%\xff"), "/a%20b%3Fc%23d%25%FF");
}

TEST(RequestTest, HeaderIgnoresCaseAndTakesTheFirst) {
  Request r;
  r.headers = {{"Accept", "a"}, {"accept", "b"}};
  EXPECT_EQ(r.Header("ACCEPT"), "a");
  // A missing header reads as empty, the same as one sent without a value.
  EXPECT_EQ(r.Header("Missing"), "");
}

TEST(RouterTest, PatternWithoutMethodTakesEveryMethod) {
  Router router;
  router.Handle("/any", [](const Request&, Response& res) { res.body = "any"; });
  Request req;
  req.method = "DELETE";
  req.target = "/any";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "any");
}

}  // namespace
}  // namespace skyvane::http
