/*
 * Checks Channel's hand-over, buffering and closing, then WaitGroup and TrimUnicodeSpace. A
 * Channel of capacity 0 makes Send wait for a receiver, while capacity 1 lets a value be stored
 * without one. Where a test must act while a sender is blocked, it sets a Waker and calls
 * WaitReady instead of sleeping. Thread lambdas capture locals by reference, so the threads are
 * joined before those locals go away.
 */
#include "common/channel.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/wait_group.h"
#include "fakes/wait_ready.h"

namespace skyvane {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitReady;

TEST(ChannelTest, HandOverWaitsForReceiver) {
  Channel<int> ch(0);
  auto waker = std::make_shared<Waker>();
  ch.SetWaker(waker, false);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The value is offered: the sender is inside Send, waiting for a receiver.
  EXPECT_TRUE(WaitReady(ch, *waker, 10s));
  // With capacity 0, Send can't return before Receive takes the value, so the flag is still false
  // however the threads are scheduled.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, TrySendDropsWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(1));
  ch.Close();
  // Close refuses new values but keeps the 1 accepted earlier; nullopt comes only once that is
  // drained.
  EXPECT_FALSE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedHandOver) {
  Channel<int> ch(0);
  auto waker = std::make_shared<Waker>();
  ch.SetWaker(waker, false);
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  EXPECT_TRUE(WaitReady(ch, *waker, 10s));  // blocked in Send before the close
  ch.Close();
  sender.join();
}

TEST(ChannelTest, ManySendersEachValueOnce) {
  Channel<int> ch(0);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // The factor 1000 keeps the senders' ranges apart (0-99, 1000-1099 and so on), so 400
      // distinct results mean nothing was lost or delivered twice.
      for (int i = 0; i < 100; ++i) ch.Send(t * 1000 + i);
    });
  }
  std::set<int> got;
  for (int i = 0; i < 400; ++i) got.insert(*ch.Receive());
  for (auto& s : senders) s.join();
  EXPECT_EQ(got.size(), 400u);
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Add comes before the thread starts; otherwise Wait could find a zero count and return early.
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : threads) t.join();
}

TEST(TrimUnicodeSpaceTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Backyard ", "Backyard"},
      {"\t\n\v\f\r x \r", "x"},
      {"\xC2\xA0nbsp\xE2\x80\x83", "nbsp"},      // no-break space, em space
      {"\xE3\x80\x80ideo\xE2\x80\xA8", "ideo"},  // ideographic space, line separator
      {"\xC2\x85nel", "nel"},
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // zero-width space is not white space
      {"   ", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << in;
}

}  // namespace
}  // namespace skyvane
