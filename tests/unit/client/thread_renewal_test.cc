#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "fakes/manual_clock.h"
#include "fakes/scripted_server.h"

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;
namespace fakes = skyvane::testing_support;

// Counts the client's thread hand-overs as its hook reports them.
class Renewals {
 public:
  void Note() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

class ThreadRenewalTest : public testing::Test {
 protected:
  ThreadRenewalTest() {
    ClientSettings s;
    s.userAgent = "test";
    s.maxHostConnections = 1;  // one connection carries every run, kept between them
    s.transfersThreadRenewed = [this] { renewals_.Note(); };
    client_.emplace(s, clock_);
  }
  // Runs n requests; the ids of the threads their outcomes were handed over on.
  std::vector<std::thread::id> Run(int n) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i)
      urls.push_back(server_.BaseUrl() + "?stationId=" + std::to_string(i));
    std::vector<std::thread::id> threads(urls.size());
    client_->Run(urls, [&](std::size_t i, ClientOutcome&& o) {
      EXPECT_FALSE(o.failure) << o.failure->message;
      threads[i] = std::this_thread::get_id();
    });
    return threads;
  }

  fakes::ScriptedServer server_{
      [](const fakes::SeenRequest&) { return fakes::Answer(200, "OK", "", "{}"); }};
  fakes::ManualClock clock_;
  Renewals renewals_;
  std::optional<HttpClient> client_;
};

TEST_F(ThreadRenewalTest, AFewTransfersStayOnTheirThread) {
  const auto first = Run(3);
  const auto second = Run(3);
  EXPECT_EQ(first.front(), second.front());
  EXPECT_EQ(renewals_.Count(), 0);
}

// After a run of many transfers a new thread carries on, with the kept connections, and the
// hook runs once the old thread has gone.
TEST_F(ThreadRenewalTest, ANewThreadTakesOverAfterManyTransfers) {
  const auto many = Run(64);
  ASSERT_TRUE(renewals_.WaitFor(1, 10s)) << "no hand-over after 64 transfers";
  const int opened = server_.Connections();
  const auto next = Run(1);
  EXPECT_NE(next.front(), many.front());
  EXPECT_EQ(server_.Connections(), opened) << "a kept connection was not reused";
  EXPECT_EQ(renewals_.Count(), 1);
  // And again, a fetch later.
  Run(64);
  EXPECT_TRUE(renewals_.WaitFor(2, 10s));
}

TEST_F(ThreadRenewalTest, DestroyedWhileHandingOver) {
  // Destroyed right after the run: whichever thread carries the loop then is joined.
  Run(64);
  client_.reset();
  EXPECT_LE(renewals_.Count(), 1);
}

}  // namespace
}  // namespace skyvane::client
