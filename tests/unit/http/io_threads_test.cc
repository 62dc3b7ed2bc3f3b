#include "http/detail/io_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/gate.h"

namespace skyvane::http::detail {
namespace {

namespace net = boost::asio;
using ThreadIds = std::set<std::thread::id>;

// How long a test waits for what it expects before it fails; nothing takes this long unless the
// pool is broken.
constexpr std::chrono::seconds kEventLimit{20};

// Counts the threads that ran a handler of ours and have exited since.
std::atomic<int> exitedThreads{0};
struct ExitNote {
  ~ExitNote() { ++exitedThreads; }
};
void NoteThreadExit() {
  thread_local ExitNote note;
  (void)note;
}

using skyvane::testing_support::Gate;

// The ids of n threads of the pool: n handlers that wait for one another, so that each runs on
// a thread of its own. Empty if they did not all arrive in time.
ThreadIds CatchThreads(net::io_context& ioc, std::size_t n) {
  struct Catch {
    std::mutex mu;
    std::condition_variable cv;
    ThreadIds ids;
    std::size_t left = 0;
  };
  auto c = std::make_shared<Catch>();
  c->left = n;
  for (std::size_t i = 0; i < n; ++i) {
    net::post(ioc, [c] {
      NoteThreadExit();
      std::unique_lock lock(c->mu);
      c->ids.insert(std::this_thread::get_id());
      --c->left;
      c->cv.notify_all();
      c->cv.wait_for(lock, kEventLimit, [&] { return c->left == 0; });
    });
  }
  std::unique_lock lock(c->mu);
  if (!c->cv.wait_for(lock, kEventLimit, [&] { return c->left == 0; })) return {};
  return c->ids;
}

// What a replacement's completion saw.
struct Renewed {
  std::thread::id thread;
  int exited = 0;  // exitedThreads when it ran
};

std::future<Renewed> RenewAndTell(IoThreads& pool, bool& accepted) {
  auto done = std::make_shared<std::promise<Renewed>>();
  auto future = done->get_future();
  accepted = pool.Renew([done] {
    done->set_value({std::this_thread::get_id(), exitedThreads.load()});
  });
  return future;
}

TEST(IoThreadsTest, RenewReplacesEveryThreadAndTheContextRunsOn) {
  net::io_context ioc;
  IoThreads pool(ioc);
  pool.Start(3);
  const ThreadIds before = CatchThreads(ioc, 3);
  ASSERT_EQ(before.size(), 3U);
  const int exitedBefore = exitedThreads.load();

  bool accepted = false;
  auto renewed = RenewAndTell(pool, accepted);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(renewed.wait_for(kEventLimit), std::future_status::ready);
  const Renewed r = renewed.get();
  // The old threads have exited when the completion runs, on a new thread.
  EXPECT_EQ(r.exited - exitedBefore, 3);
  EXPECT_FALSE(before.contains(r.thread));

  const ThreadIds after = CatchThreads(ioc, 3);
  ASSERT_EQ(after.size(), 3U);
  for (const auto& id : after) EXPECT_FALSE(before.contains(id));
  EXPECT_TRUE(after.contains(r.thread));
  pool.Stop();
}

TEST(IoThreadsTest, RenewWaitsForARunningHandler) {
  // Told when the thread not in the handler waits in the replacement.
  std::promise<void> caught;
  std::once_flag once;
  net::io_context ioc;
  IoThreads pool(ioc);
  pool.OnCaught([&] { std::call_once(once, [&] { caught.set_value(); }); });
  pool.Start(2);
  Gate gate{kEventLimit};
  net::post(ioc, [&] { gate.Enter(); });
  ASSERT_TRUE(gate.WaitEntered(1));

  bool accepted = false;
  auto renewed = RenewAndTell(pool, accepted);
  ASSERT_TRUE(accepted);
  // A second one is refused while this one waits for the thread in the handler.
  EXPECT_FALSE(pool.Renew([] {}));
  // The other thread waits in it; the replacement goes no further until the handler returns.
  ASSERT_EQ(caught.get_future().wait_for(kEventLimit), std::future_status::ready);
  EXPECT_EQ(renewed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(renewed.wait_for(kEventLimit), std::future_status::ready);
  // Once it is done, the next one may begin.
  auto again = RenewAndTell(pool, accepted);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(again.wait_for(kEventLimit), std::future_status::ready);
  pool.Stop();
}

TEST(IoThreadsTest, StopDuringARenewalJoinsEveryThread) {
  net::io_context ioc;
  IoThreads pool(ioc);
  pool.Start(3);
  Gate gate{kEventLimit};
  // One thread in a handler, so that the other two wait for it in the replacement.
  net::post(ioc, [&] { gate.Enter(); });
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool.Renew([&] { done = true; }));
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  // The handler returns only once the stop is under way.
  const auto limit = std::chrono::steady_clock::now() + kEventLimit;
  while (!pool.Stopping() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(pool.Stopping());
  gate.Open();
  ASSERT_EQ(stopped.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(pool.Renew([] {}));
}

TEST(IoThreadsTest, RenewBeforeStartIsRefused) {
  net::io_context ioc;
  IoThreads pool(ioc);
  EXPECT_FALSE(pool.Renew([] {}));
}

TEST(IoThreadsTest, HandlerExceptionLeavesTheThreadRunning) {
  net::io_context ioc;
  IoThreads pool(ioc);
  pool.Start(1);
  testing::internal::CaptureStderr();
  net::post(ioc, [] { throw std::runtime_error("broken handler"); });
  std::promise<void> ran;
  net::post(ioc, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kEventLimit), std::future_status::ready);
  pool.Stop();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("http: broken handler"));
}

}  // namespace
}  // namespace skyvane::http::detail
