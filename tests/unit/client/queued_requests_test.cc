#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "fakes/manual_clock.h"
#include "fakes/scripted_server.h"
#include "unit/client/client_runs.h"

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;
using skyvane::testing_support::Answer;
using skyvane::testing_support::ManualClock;
using skyvane::testing_support::ScriptedServer;
using skyvane::testing_support::SeenRequest;
using testing_support::RunAll;

// Requests wait in the client's own queue for a free connection, here the only one. The
// exchange limit counts from when the run asked for them, so a service that holds every
// connection cannot stretch a fetch to one limit per connection's worth of stations.
class QueuedRequestsTest : public testing::Test {
 protected:
  // Each answer takes `each` on the client's clock.
  std::vector<ClientOutcome> Run(std::chrono::seconds each, int count) {
    eachSeconds_ = each.count();
    ClientSettings s;
    s.userAgent = "test";
    s.maxHostConnections = 1;
    HttpClient client(s, clock_);
    std::vector<std::string> urls;
    for (int i = 1; i <= count; ++i) urls.push_back(Url(i));
    return RunAll(client, urls);
  }
  std::string Url(int i) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/x?id=" + std::to_string(i);
  }

  ManualClock clock_;
  // Set before a run, read on the server's thread.
  std::atomic<std::chrono::seconds::rep> eachSeconds_{0};
  ScriptedServer server_{[this](const SeenRequest&) {
    clock_.Advance(std::chrono::seconds(eachSeconds_.load()));
    return Answer(200, "OK", "", "{}");
  }};
};

TEST_F(QueuedRequestsTest, WaitBeyondTheExchangeLimitFailsUnsent) {
  const auto out = Run(61s, 2);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FALSE(out[0].failure) << out[0].failure->message;
  ASSERT_TRUE(out[1].failure);
  EXPECT_EQ(out[1].failure->message,
            "Get \"" + Url(2) +
                "\": timed out after 61000 milliseconds waiting for a free "
                "connection");
  EXPECT_EQ(server_.Requests().size(), 1U);
}

TEST_F(QueuedRequestsTest, WaitWithinTheLimitIsSent) {
  for (const auto& o : Run(20s, 3)) EXPECT_FALSE(o.failure) << o.failure->message;
  EXPECT_EQ(server_.Requests().size(), 3U);
}

}  // namespace
}  // namespace skyvane::client
