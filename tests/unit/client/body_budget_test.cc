/*
 * Checks how response bodies share a bounded amount of memory and how a run is cut short. The
 * growth rule for one body's buffer is tested on its own from a table. The other tests send real
 * requests from an HttpClient to a ScriptedServer on the loopback address and read the outcomes
 * from RunAll, which keeps them in request order. Server handlers run apart from the test's own
 * thread, so what the cancel test shares with its handler is guarded by a mutex.
 */
#include "client/body_budget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "client/rules.h"
#include "fakes/scripted_server.h"
#include "unit/client/client_runs.h"

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;
using skyvane::testing_support::Answer;
using skyvane::testing_support::ScriptedServer;
using skyvane::testing_support::SeenRequest;
using testing_support::RunAll;

constexpr std::size_t kMiB = 1024 * 1024;

// Worked row: from 4096 with 20000 needed, doubling gives only 8192, so the need decides and is
// rounded up to five pages, 20480. From 6 MiB, doubling would give 12 MiB and is cut to the 8 MiB
// bound.
TEST(BodyCapacityTest, GrowsByDoublingInWholePagesWithinTheBound) {
  struct Case {
    std::size_t capacity, need, max, want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1, 8 * kMiB, 4096},                        // a first page
           {4096, 4096, 8 * kMiB, 4096},                  // fits: unchanged
           {4096, 4097, 8 * kMiB, 8192},                  // doubles
           {4096, 20000, 8 * kMiB, 20480},                // at least what is needed, in pages
           {6 * kMiB, 6 * kMiB + 1, 8 * kMiB, 8 * kMiB},  // doubling stops at the bound
       }) {
    EXPECT_EQ(BodyCapacityFor(c.capacity, c.need, c.max), c.want) << c.capacity << " " << c.need;
  }
}

ClientSettings Small(std::size_t budget) {
  ClientSettings s;
  s.userAgent = "test";
  s.bodyBudgetBytes = budget;
  return s;
}

std::string Url(const ScriptedServer& server, int i) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + "/x?stationId=" + std::to_string(i);
}

TEST(BodyBudgetTest, BodiesInFlightTogetherStayWithinTheBudget) {
  const std::string body(kMiB, 'x');
  ScriptedServer server([&](const SeenRequest&) { return Answer(200, "OK", "", body); });
  // Room for two whole bodies and two pages more, while the twelve answers add up to 12 MiB. The
  // failure text gives the budget in whole MiB, so the extra 8192 bytes do not show in it.
  HttpClient client(Small(2 * kMiB + 8192));
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) urls.push_back(Url(server, i));
  int ok = 0;
  for (const ClientOutcome& o : RunAll(client, urls)) {
    if (!o.failure) {
      ++ok;
      ASSERT_TRUE(o.exchange.response);
      EXPECT_EQ(o.exchange.response->body.size(), body.size());
    } else {
      EXPECT_NE(o.failure->message.find("passed their shared memory budget of 2 MiB"),
                std::string::npos)
          << o.failure->message;
    }
  }
  // How many bodies overlap depends on timing, so only one success is required; the peak, however,
  // must hold exactly.
  EXPECT_GE(ok, 1);
  EXPECT_LE(client.Stats().bodyBytesPeak, 2 * kMiB + 8192);
}

TEST(BodyBudgetTest, OneBodyOverTheBudgetOrTheBoundFails) {
  ScriptedServer server([&](const SeenRequest& r) {
    // A substring match, so ids 10 to 19 would count as big too; this test uses only 0 and 1.
    const bool big = r.target.find("stationId=1") != std::string::npos;
    return Answer(200, "OK", "", std::string(big ? 9 * kMiB : 3 * kMiB, 'x'));
  });
  {
    HttpClient client(Small(2 * kMiB));
    const auto out = RunAll(client, {Url(server, 0)});
    ASSERT_TRUE(out[0].failure);
    EXPECT_EQ(out[0].failure->message, OverBudgetError(Url(server, 0), 2 * kMiB).message);
  }
  // Both bodies together take 12 MiB, well within this budget, so the 9 MiB one can fail only on
  // the separate bound for a single body.
  HttpClient client(Small(64 * kMiB));
  const auto out = RunAll(client, {Url(server, 0), Url(server, 1)});
  EXPECT_FALSE(out[0].failure);
  ASSERT_TRUE(out[1].failure);
  EXPECT_EQ(out[1].failure->message, "response body too large");
}

TEST(CancelTest, ACancelledRunEndsAtOnceWithItsRequestsInFlightAndQueued) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int seen = 0;
  // The handler uses the mutex, condition and flag by reference. They are declared before the
  // server and so outlive it.
  ScriptedServer server([&](const SeenRequest&) {
    std::unique_lock lock(m);
    ++seen;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // an answer that never comes while the run lasts
    return Answer(200, "OK", "", "{}");
  });
  HttpClient client(Small(64 * kMiB));
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) urls.push_back(Url(server, i));
  std::atomic<bool> cancelled{false};
  std::vector<ClientOutcome> out;
  const auto started = std::chrono::steady_clock::now();
  std::thread runner([&] { out = RunAll(client, urls, &cancelled); });
  {
    // Cancelled once a request is in flight (the rest wait their turn), not after a guess.
    std::unique_lock lock(m);
    // Not an ASSERT: returning here would destroy a joinable thread, which terminates the process.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return seen > 0; }));
  }
  // The flag is set before the wake-up; the other way round, the client could look, find nothing
  // cancelled and wait again.
  cancelled = true;
  client.Wake();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (const ClientOutcome& o : out) {
    ASSERT_TRUE(o.failure);
    EXPECT_NE(o.failure->message.find(": fetch cancelled"), std::string::npos)
        << o.failure->message;
  }
  // A run that is not cancelled goes on as usual meanwhile and after.
  {
    std::lock_guard lock(m);
    release = true;
  }
  // Frees the blocked handler; until release is set, a new request would be held as well.
  cv.notify_all();
  const auto after = RunAll(client, {Url(server, 9)});
  EXPECT_FALSE(after[0].failure);
}

}  // namespace
}  // namespace skyvane::client
