#include <chrono>
#include <string>
#include <thread>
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

class KeptConnectionsTest : public testing::Test {
 protected:
  ScriptedServer server_{[](const SeenRequest&) { return Answer(200, "OK", "", "{}"); }};
  std::vector<std::string> Urls(int n) const {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      urls.push_back("http://127.0.0.1:" + std::to_string(server_.Port()) +
                     "/x?stationId=" + std::to_string(i));
    }
    return urls;
  }
  static ClientSettings Settings(std::chrono::seconds idle) {
    ClientSettings s;
    s.userAgent = "test";
    s.idleTimeout = idle;
    return s;
  }
};

TEST_F(KeptConnectionsTest, ClosedOnceTooOldToBeReused) {
  ManualClock clock;
  HttpClient client(Settings(1s), clock);
  for (const auto& o : RunAll(client, Urls(3))) ASSERT_FALSE(o.failure) << o.failure->message;
  const int opened = server_.Connections();
  ASSERT_GE(opened, 1);
  EXPECT_EQ(server_.ClosedByPeer(), 0);
  clock.Advance(1s);
  client.Wake();  // the client's thread looks at the clock again now, not when its wait ends
  EXPECT_TRUE(server_.WaitClosedByPeer(opened, 5s)) << server_.ClosedByPeer() << " of " << opened;
  // The client still works with a fresh connection.
  for (const auto& o : RunAll(client, Urls(1))) EXPECT_FALSE(o.failure) << o.failure->message;
  EXPECT_GT(server_.Connections(), opened);
}

TEST_F(KeptConnectionsTest, KeptWhileYoungEnoughToBeReused) {
  ManualClock clock;
  HttpClient client(Settings(90s), clock);
  for (const auto& o : RunAll(client, Urls(1))) ASSERT_FALSE(o.failure);
  clock.Advance(89s);
  client.Wake();
  for (const auto& o : RunAll(client, Urls(1))) ASSERT_FALSE(o.failure);
  EXPECT_EQ(server_.ClosedByPeer(), 0);
  EXPECT_EQ(server_.Connections(), 1);
}

// A fetch opens as many connections as it may use at once; once it has ended, at most the
// host's idle bound stay open (all close when more of its last transfers ended together than
// requests were left), and the client goes on working.
TEST(KeptConnectionsBoundTest, AtMostTheHostsIdleBoundOutlivesAFetch) {
  ScriptedServer server([](const SeenRequest&) {
    std::this_thread::sleep_for(20ms);  // slow enough that the fetch opens every connection
    return Answer(200, "OK", "", "{}");
  });
  auto urls = [&](int n) {
    std::vector<std::string> u;
    for (int i = 0; i < n; ++i) u.push_back(server.BaseUrl() + "?stationId=" + std::to_string(i));
    return u;
  };
  ClientSettings s;
  s.userAgent = "test";
  s.maxHostConnections = 6;
  s.maxIdleHostConnections = 2;
  ManualClock clock;
  HttpClient client(s, clock);
  for (int round = 0; round < 3; ++round) {
    for (const auto& o : RunAll(client, urls(40))) ASSERT_FALSE(o.failure) << o.failure->message;
    const int opened = server.Connections();
    ASSERT_GT(opened, 2) << "the fetch did not use several connections";
    EXPECT_TRUE(server.WaitClosedByPeer(opened - 2, 5s))
        << server.ClosedByPeer() << " of " << opened;
    EXPECT_GE(server.Connections() - server.ClosedByPeer(), 0);
    EXPECT_LE(server.Connections() - server.ClosedByPeer(), 2) << "in round " << round;
  }
}

// With every request of a fetch at once, a connection each, the next fetch sends as many of its
// requests as the host's idle bound on the connections kept and opens one for each other.
TEST(KeptConnectionsBoundTest, TheNextFetchReusesTheConnectionsKept) {
  ScriptedServer server([](const SeenRequest&) {
    std::this_thread::sleep_for(20ms);
    return Answer(200, "OK", "", "{}");
  });
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) urls.push_back(server.BaseUrl() + "?stationId=" + std::to_string(i));
  ClientSettings s;
  s.userAgent = "test";
  s.maxIdleHostConnections = 2;
  ManualClock clock;
  HttpClient client(s, clock);
  for (const auto& o : RunAll(client, urls)) ASSERT_FALSE(o.failure) << o.failure->message;
  const int opened = server.Connections();
  ASSERT_GT(opened, 10) << "the fetch did not open a connection per request";
  ASSERT_TRUE(server.WaitClosedByPeer(opened - 2, 5s)) << server.ClosedByPeer() << " of " << opened;
  for (const auto& o : RunAll(client, urls)) ASSERT_FALSE(o.failure) << o.failure->message;
  EXPECT_EQ(server.Connections() - opened, 18);
}

}  // namespace
}  // namespace skyvane::client
