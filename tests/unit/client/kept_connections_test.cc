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

// Waits up to `limit` for the server to see `want` connections closed by the client.
bool WaitClosed(const ScriptedServer& server, int want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.ClosedByPeer() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
  EXPECT_TRUE(WaitClosed(server_, opened, 5s)) << server_.ClosedByPeer() << " of " << opened;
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

}  // namespace
}  // namespace skyvane::client
