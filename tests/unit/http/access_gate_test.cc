/*
 * Tests the gate that admits requests by Basic credentials, first alone and then inside a server.
 * Quick either decides at once or leaves the credentials for Check, which reports its verdict
 * through a callback once the password has been compared; CheckNow joins the two into one blocking
 * call. The gate is given a CheckPool, whose bounded queue has a test of its own. The last test
 * sends several requests over one connection and checks what reaches the client.
 */
#include "http/access_gate.h"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "http/server.h"
#include "unit/http/http_test_util.h"

namespace skyvane::http {
namespace {

using testing::HasSubstr;
using testing::Not;

// bcrypt of "secret" at cost 5 ($2y$, as htpasswd writes it) and at cost 4 ($2b$).
const std::string kSecret2y = "$2y$05$abcdefghijklmnopqrstuuOQiyCxlgf/oeuTqixKmWdcYUh4Hjl0a";
const std::string kSecret2b = "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";

// Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
// The 12 bytes of "alice:secret" need 4 * 4 + 1 = 17; the returned length, 16, leaves the NUL out,
// and the resize drops it.
std::string Basic(std::string_view userPass) {
  std::string out(4 * ((userPass.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(userPass.data()),
                                static_cast<int>(userPass.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

Verdict CheckNow(const std::shared_ptr<AccessGate>& gate, const std::string& authorization) {
  Request r;
  r.method = "GET";
  r.target = "/metrics";
  // An empty string means that no Authorization header is sent at all, not one with an empty
  // value.
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  Credentials creds;
  // A verdict from Quick ends the matter. Otherwise it has filled creds for Check, and the wait
  // below keeps the promise alive until the callback has set it.
  if (auto v = gate->Quick(r, creds)) return *v;
  std::promise<Verdict> done;
  gate->Check(std::move(creds), [&](Verdict v) { done.set_value(v); });
  return done.get_future().get();
}

struct AuthCase {
  std::string testName;
  std::string authorization;
  Verdict want;
};
// GoogleTest finds this by its parameter type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.testName; }

class AccessGateTest : public testing::TestWithParam<AuthCase> {
 protected:
  // A fixture member outlives the test body, and so the gate that is made there with a reference
  // to it.
  CheckPool pool_;
};

TEST_P(AccessGateTest, DecidesByBasicCredentials) {
  auto gate = std::make_shared<AccessGate>(
      std::vector<std::pair<std::string, std::string>>{{"alice", kSecret2y}, {"bob", kSecret2b}},
      std::vector<std::pair<std::string, std::string>>{}, pool_);
  EXPECT_EQ(CheckNow(gate, GetParam().authorization), GetParam().want);
}

// NulInPassword passes the length 14 (12 characters, the NUL and an x) so that the literal is not
// cut at the NUL. Since bcrypt commonly reads up to a NUL, the tail must not be ignored and the
// password taken for "secret".
const std::vector<AuthCase> kAuthCases = {
    {"None", "", Verdict::Deny},
    {"Right2y", Basic("alice:secret"), Verdict::Allow},
    {"Right2b", Basic("bob:secret"), Verdict::Allow},
    {"SchemeInOtherCase", "bASIC " + Basic("alice:secret").substr(6), Verdict::Allow},
    {"WrongPassword", Basic("alice:secreT"), Verdict::Deny},
    {"UnknownUser", Basic("carol:secret"), Verdict::Deny},
    {"EmptyPassword", Basic("alice:"), Verdict::Deny},
    {"NoColon", Basic("alice"), Verdict::Deny},
    {"NotBasic", "Bearer abc", Verdict::Deny},
    {"SchemeOnly", "Basic ", Verdict::Deny},
    {"BadBase64", "Basic a$b=", Verdict::Deny},
    {"PaddingInside", "Basic YQ==YQ==", Verdict::Deny},
    {"Unpadded", "Basic YWxpY2U6c2VjcmV0MQ", Verdict::Deny},
    {"NulInPassword", Basic(std::string("alice:secret\0x", 14)), Verdict::Deny},
    {"OverLong", "Basic " + std::string(8192, 'A'), Verdict::Deny},
};
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AccessGateTest, testing::ValuesIn(kAuthCases),
                         [](const auto& p) { return p.param.testName; });

TEST(AccessGateCacheTest, RemembersOnlySuccesses) {
  CheckPool pool;
  auto gate = std::make_shared<AccessGate>(
      std::vector<std::pair<std::string, std::string>>{{"alice", kSecret2y}},
      std::vector<std::pair<std::string, std::string>>{}, pool);
  Request r;
  r.headers.emplace_back("Authorization", Basic("alice:secret"));
  Credentials creds;
  EXPECT_FALSE(gate->Quick(r, creds).has_value());  // not checked yet: bcrypt is needed
  EXPECT_EQ(CheckNow(gate, Basic("alice:secret")), Verdict::Allow);
  Credentials again;
  EXPECT_EQ(gate->Quick(r, again), Verdict::Allow);  // remembered
  EXPECT_EQ(CheckNow(gate, Basic("alice:wrong")), Verdict::Deny);
  Request wrong;
  wrong.headers.emplace_back("Authorization", Basic("alice:wrong"));
  Credentials w;
  EXPECT_FALSE(gate->Quick(wrong, w).has_value());  // a failure is not remembered
}

TEST(AccessGateCacheTest, NoUsersAdmitsEveryone) {
  CheckPool pool;
  auto gate =
      std::make_shared<AccessGate>(std::vector<std::pair<std::string, std::string>>{},
                                   std::vector<std::pair<std::string, std::string>>{}, pool);
  // With an empty user list even a request without credentials is allowed.
  EXPECT_EQ(CheckNow(gate, ""), Verdict::Allow);
}

TEST(CheckPoolTest, RefusesBeyondItsQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // One thread and room for two waiting jobs: with the thread held by the first job, two more are
  // accepted and the next is refused.
  CheckPool pool(1, 2);  // last, so it is joined before the promises go
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();  // the thread is busy; the queue is empty
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));
  // Lets the first job return. Without it the thread would wait forever and joining the pool would
  // hang.
  release.set_value();
}

// A whole connection: refusals keep it open, the headers go on every answer, the metrics only
// to the right credentials.
TEST(AccessGateServerTest, GuardsEveryAnswerOnOneConnection) {
  CheckPool pool;
  Router router;
  router.Handle("GET /metrics", [](const Request&, Response& res) { res.body = "x 1\n"; });
  router.SetGate(std::make_shared<AccessGate>(
      std::vector<std::pair<std::string, std::string>>{{"alice", kSecret2y}},
      std::vector<std::pair<std::string, std::string>>{{"X-Frame-Options", "deny"}}, pool));
  Server server(router);
  // Four requests sent in one go: no credentials, a wrong password, a HEAD with undecodable
  // credentials, and the right password, which also asks to close.
  const std::string request =
      "GET /metrics HTTP/1.1\r\n\r\n"
      "GET /metrics HTTP/1.1\r\nAuthorization: " +
      Basic("alice:nope") +
      "\r\n\r\n"
      "HEAD /metrics HTTP/1.1\r\nAuthorization: Basic !!\r\n\r\n"
      "GET /metrics HTTP/1.1\r\nAuthorization: " +
      Basic("alice:secret") + "\r\nConnection: close\r\n\r\n";
  const std::string got = testing_util::ServeOverSocketPair(server, request);
  std::vector<std::string> answers;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    // "HTTP/1.1 401" is 12 characters, enough for version and status. Stepping at by one keeps the
    // next search from finding the same answer again.
    answers.push_back(got.substr(at, 12));
  }
  EXPECT_THAT(answers,
              testing::ElementsAre("HTTP/1.1 401", "HTTP/1.1 401", "HTTP/1.1 401", "HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("WWW-Authenticate: Basic\r\n"));
  // The first match starts 4 bytes, its own length, before the end, so the body appears once and
  // nothing follows it.
  EXPECT_EQ(got.find("x 1\n"), got.size() - 4);  // the metrics only at the very end
  std::size_t frames = 0;
  for (std::size_t at = 0; (at = got.find("X-Frame-Options: deny\r\n", at)) != std::string::npos;
       ++at) {
    ++frames;
  }
  EXPECT_EQ(frames, 4U);
  EXPECT_THAT(got, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace skyvane::http
