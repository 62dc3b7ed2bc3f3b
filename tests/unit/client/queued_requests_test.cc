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

// Requests wait in the client's own queue for a free connection. The exchange limit counts from
// when the run asked for them, so a service that holds every connection cannot stretch a fetch
// to one limit per connection's worth of stations.
TEST(QueuedRequestsTest, WaitingForAConnectionCountsAgainstTheExchangeLimit) {
  ManualClock clock;
  ScriptedServer server([&](const SeenRequest&) {
    clock.Advance(61s);  // the first answer takes longer than the limit, as the client sees it
    return Answer(200, "OK", "", "{}");
  });
  ClientSettings s;
  s.userAgent = "test";
  s.maxHostConnections = 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x?id=";
  HttpClient client(s, clock);
  const auto out = RunAll(client, {base + "1", base + "2"});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FALSE(out[0].failure) << out[0].failure->message;
  ASSERT_TRUE(out[1].failure);
  EXPECT_EQ(out[1].failure->message,
            "Get \"" + base +
                "2\": timed out after 61000 milliseconds waiting for a free "
                "connection");
  EXPECT_EQ(server.Requests().size(), 1U);
}

TEST(QueuedRequestsTest, WaitingWithinTheLimitIsSent) {
  ManualClock clock;
  ScriptedServer server([&](const SeenRequest&) {
    clock.Advance(20s);
    return Answer(200, "OK", "", "{}");
  });
  ClientSettings s;
  s.userAgent = "test";
  s.maxHostConnections = 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x?id=";
  HttpClient client(s, clock);
  for (const auto& o : RunAll(client, {base + "1", base + "2", base + "3"})) {
    EXPECT_FALSE(o.failure) << o.failure->message;
  }
  EXPECT_EQ(server.Requests().size(), 3U);
}

}  // namespace
}  // namespace skyvane::client
