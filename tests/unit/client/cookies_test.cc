/*
 * Checks which stored cookies go with a request and in what order. The table calls CookieHeaderFor
 * directly with a fixed time. The last test then has libcurl's real behaviour as its measure: one
 * HttpClient collects cookies over three requests, and the Cookie header it reports must equal the
 * one the server received.
 */
#include "client/cookies.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "fakes/scripted_server.h"
#include "unit/client/client_runs.h"

namespace skyvane::client {
namespace {

using skyvane::testing_support::Answer;
using skyvane::testing_support::ScriptedServer;
using skyvane::testing_support::SeenRequest;
using testing_support::RunAll;

// The expiry rows sit on either side of this: 1699999999 is expired, while 1700000000, equal to
// now, is still sent.
constexpr std::int64_t kNow = 1'700'000'000;

// Each store entry is a line in the Netscape cookie file format, with tabs between domain,
// subdomain flag, path, secure flag, expiry in seconds (0 for a session cookie), name and value.
// Entries run from oldest to newest. An empty want means that no cookie is selected.
struct CookieCase {
  std::string testName;
  std::vector<std::string> store;
  std::string host, path;
  bool secure = false;
  std::string want;
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.testName; }

class CookieHeaderForTest : public testing::TestWithParam<CookieCase> {};

TEST_P(CookieHeaderForTest, Selects) {
  const CookieCase& c = GetParam();
  EXPECT_EQ(CookieHeaderFor(c.store, c.host, c.path, c.secure, kNow), c.want);
}

// A path matches only at a segment end: /v2 covers /v2/x but not /v20. A domain matches only at a
// label: .h.test covers a.h.test but not ah.test, and for an IP host the tail .0.0.1 does not
// count at all. Selected cookies are sorted by longer path, then longer name, then later place in
// the store, so a followed by b at the same path gives "b=2; a=1". The #HttpOnly_ prefix is part
// of the entry and does not make it a comment.
INSTANTIATE_TEST_SUITE_P(
    Table, CookieHeaderForTest,
    testing::ValuesIn(std::vector<CookieCase>{
        {"Empty", {}, "h.test", "/", false, ""},
        {"OneSession", {"h.test\tFALSE\t/\tFALSE\t0\ts\t1"}, "h.test", "/x", false, "s=1"},
        {"HttpOnlyMark",
         {"#HttpOnly_h.test\tFALSE\t/\tFALSE\t0\ts\t1"},
         "h.test",
         "/",
         false,
         "s=1"},
        {"OtherHost", {"h.test\tFALSE\t/\tFALSE\t0\ts\t1"}, "g.test", "/", false, ""},
        {"HostOnlyNotForSubdomain",
         {"h.test\tFALSE\t/\tFALSE\t0\ts\t1"},
         "a.h.test",
         "/",
         false,
         ""},
        {"DomainForSubdomain", {".h.test\tTRUE\t/\tFALSE\t0\ts\t1"}, "a.h.test", "/", false, "s=1"},
        {"DomainAtLabelBoundaryOnly",
         {".h.test\tTRUE\t/\tFALSE\t0\ts\t1"},
         "ah.test",
         "/",
         false,
         ""},
        {"HostCaseIgnored", {"H.Test\tFALSE\t/\tFALSE\t0\ts\t1"}, "h.test", "/", false, "s=1"},
        {"Expired", {"h.test\tFALSE\t/\tFALSE\t1699999999\ts\t1"}, "h.test", "/", false, ""},
        {"NotYetExpired",
         {"h.test\tFALSE\t/\tFALSE\t1700000000\ts\t1"},
         "h.test",
         "/",
         false,
         "s=1"},
        {"SecureOnlyInSecureContext",
         {"h.test\tFALSE\t/\tTRUE\t0\ts\t1"},
         "h.test",
         "/",
         false,
         ""},
        {"SecureInSecureContext", {"h.test\tFALSE\t/\tTRUE\t0\ts\t1"}, "h.test", "/", true, "s=1"},
        {"PathPrefixAtSegment",
         {"h.test\tFALSE\t/v2\tFALSE\t0\ts\t1"},
         "h.test",
         "/v2/x",
         false,
         "s=1"},
        {"PathNotAtSegment", {"h.test\tFALSE\t/v2\tFALSE\t0\ts\t1"}, "h.test", "/v20", false, ""},
        {"DefaultPathWithSlash",
         {"h.test\tFALSE\t/v2/pws/\tFALSE\t0\ts\t1"},
         "h.test",
         "/v2/pws/current",
         false,
         "s=1"},
        {"QueryIgnored",
         {"h.test\tFALSE\t/v2\tFALSE\t0\ts\t1"},
         "h.test",
         "/v2?a=/b",
         false,
         "s=1"},
        {"LongerPathFirst",
         {"h.test\tFALSE\t/\tFALSE\t0\ta\t1", "h.test\tFALSE\t/v2\tFALSE\t0\tb\t2"},
         "h.test",
         "/v2/x",
         false,
         "b=2; a=1"},
        {"LongerNameFirst",
         {"h.test\tFALSE\t/\tFALSE\t0\ta\t1", "h.test\tFALSE\t/\tFALSE\t0\tbb\t2"},
         "h.test",
         "/",
         false,
         "bb=2; a=1"},
        {"NewestFirstOtherwise",
         {"h.test\tFALSE\t/\tFALSE\t0\ta\t1", "h.test\tFALSE\t/\tFALSE\t0\tb\t2"},
         "h.test",
         "/",
         false,
         "b=2; a=1"},
        {"EmptyValue", {"h.test\tFALSE\t/\tFALSE\t0\ts\t"}, "h.test", "/", false, "s="},
        {"IpHostExactOnly", {".0.0.1\tTRUE\t/\tFALSE\t0\ts\t1"}, "127.0.0.1", "/", false, ""},
        {"IpHost", {"127.0.0.1\tFALSE\t/\tFALSE\t0\ts\t1"}, "127.0.0.1", "/", false, "s=1"},
    }),
    [](const auto& p) { return p.param.testName; });

// What the client reports as sent is what the service received, over several answers that set
// cookies of different paths and name lengths, replaced and expired ones among them.
TEST(CookiesSentTest, ReportMatchesTheRequestOnTheWire) {
  // Step 1 sets five cookies. The one without a Path, c, gets the directory of the request,
  // /v2/pws, and e is stored for /other, so it must not be sent here. Step 2 replaces a, adds f
  // and removes bb with an expiry in the past. Step 3 sets nothing and only shows the result.
  ScriptedServer server([](const SeenRequest& r) {
    std::string set;
    if (r.target.find("step=1") != std::string::npos) {
      set =
          "Set-Cookie: a=1; Path=/\r\nSet-Cookie: bb=2; Path=/\r\nSet-Cookie: c=3\r\n"
          "Set-Cookie: d=4; Path=/v2\r\nSet-Cookie: e=5; Path=/other\r\n";
    } else if (r.target.find("step=2") != std::string::npos) {
      set =
          "Set-Cookie: a=9; Path=/\r\nSet-Cookie: f=6; Path=/\r\n"
          "Set-Cookie: bb=gone; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT\r\n";
    }
    return Answer(200, "OK", set, "{}");
  });
  ClientSettings s;
  s.userAgent = "test";
  // One client serves all steps, since the cookies live in it between runs.
  HttpClient client(s);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/v2/pws/obs";
  // Each run ends before the next starts, so a step sees the cookies of the earlier answers, and
  // the server's last request is the one just made.
  for (int step = 1; step <= 3; ++step) {
    const auto out = RunAll(client, {base + "?step=" + std::to_string(step)});
    ASSERT_FALSE(out[0].failure) << out[0].failure->message;
    const auto& headers = out[0].exchange.request.headers;
    const auto it = headers.find("Cookie");
    const std::string reported = it == headers.end() ? "" : it->second.at(0);
    const SeenRequest seen = server.Requests().back();
    EXPECT_EQ(reported, seen.Header("Cookie")) << "step " << step;
    // Comparing values alone would treat a missing header like an empty one; at step 1 there must
    // be no Cookie header on either side.
    EXPECT_EQ(it == headers.end(), !seen.Has("Cookie")) << "step " << step;
  }
  // c has the longest path, /v2/pws, then comes d with /v2; bb and a share the path / and the
  // longer name goes first.
  EXPECT_EQ(server.Requests().at(1).Header("Cookie"), "c=3; d=4; bb=2; a=1");
  // bb is gone and a has its new value; f and a tie on path and name length, and f was set later.
  EXPECT_EQ(server.Requests().at(2).Header("Cookie"), "c=3; d=4; f=6; a=9");
}

}  // namespace
}  // namespace skyvane::client
