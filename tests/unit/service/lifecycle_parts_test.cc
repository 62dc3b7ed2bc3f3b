#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"
#include "fakes/wait_ready.h"
#include "service/background_job.h"
#include "service/notify.h"
#include "service/signals.h"
#include "service/ticker.h"

namespace skyvane {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::WaitReady;

TEST(TickerTest, FirstTickOnePeriodAfterCreation) {
  ManualClock clock;
  auto waker = std::make_shared<Waker>();
  Ticker t(50ms, waker, clock);
  EXPECT_FALSE(t.TakeTick());
  const auto deadline = t.NextDeadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, clock.Now() + 50ms);
  clock.Advance(49ms);
  EXPECT_FALSE(t.TakeTick());
  clock.Set(*deadline);
  EXPECT_TRUE(t.TakeTick());
  EXPECT_FALSE(t.TakeTick());  // taken: nothing waits until the next period
}

TEST(TickerTest, MissedTicksCollapseIntoOne) {
  ManualClock clock;
  Ticker t(10ms, nullptr, clock);
  clock.Advance(55ms);
  EXPECT_TRUE(t.TakeTick());
  EXPECT_FALSE(t.TakeTick());
  EXPECT_GT(*t.NextDeadline(), clock.Now());
}

TEST(TickerTest, ResetDiscardsPendingTickAndUsesNewPeriod) {
  ManualClock clock;
  auto waker = std::make_shared<Waker>();
  Ticker t(10ms, waker, clock);
  clock.Advance(20ms);
  const auto ticket = waker->Ticket();
  const auto before = clock.Now();
  t.Reset(1h);
  EXPECT_NE(waker->Ticket(), ticket);  // the loop is woken to pick up the new deadline
  EXPECT_FALSE(t.TakeTick());
  EXPECT_GE(*t.NextDeadline(), before + 1h);
}

TEST(TickerTest, StopEndsTicks) {
  ManualClock clock;
  Ticker t(1ms, nullptr, clock);
  t.Stop();
  clock.Advance(5ms);
  EXPECT_FALSE(t.TakeTick());
  EXPECT_FALSE(t.NextDeadline());
}

// The production ticker runs on the real steady clock.
TEST(TickerTest, DefaultsToTheSteadyClock) {
  const auto before = std::chrono::steady_clock::now();
  Ticker t(1h, nullptr);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.NextDeadline());
  EXPECT_GE(*t.NextDeadline(), before + 1h);
  EXPECT_LE(*t.NextDeadline(), after + 1h);
}

TEST(NotifyTest, ReloadingMessageUsesTruncatedMicroseconds) {
  EXPECT_EQ(ReloadingMessage(MonoTime{12, 345678999}), "RELOADING=1\nMONOTONIC_USEC=12345678");
}

TEST(NotifyTest, ServiceManagerDirectoryMustBeARealDirectory) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("skyv-notify-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::ofstream(dir / "file").put('x');
  EXPECT_TRUE(UnderServiceManager((dir / "real").c_str()));
  EXPECT_FALSE(UnderServiceManager((dir / "link").c_str()));
  EXPECT_FALSE(UnderServiceManager((dir / "file").c_str()));
  EXPECT_FALSE(UnderServiceManager((dir / "missing").c_str()));
  std::filesystem::remove_all(dir);
}

class NotifySocketTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NOTIFY_SOCKET");
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    else
      unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Bind() {
    path_ = (std::filesystem::temp_directory_path() / ("skyv-n-" + std::to_string(::getpid())))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  std::optional<std::string> saved_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocketTest, UnsetOrEmptySendsNothing) {
  unsetenv("NOTIFY_SOCKET");
  auto r = Notify("READY=1");
  EXPECT_FALSE(r.supported);
  EXPECT_TRUE(r.result);
  setenv("NOTIFY_SOCKET", "", 1);
  r = Notify("READY=1");
  EXPECT_FALSE(r.supported);
  EXPECT_TRUE(r.result);
}

TEST_F(NotifySocketTest, SendsOneDatagram) {
  Bind();
  setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  const auto r = Notify("READY=1");
  EXPECT_TRUE(r.supported);
  EXPECT_TRUE(r.result);
  char buf[64] = {};
  const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path_.c_str());  // left in the environment
}

TEST_F(NotifySocketTest, MissingSocketFails) {
  setenv("NOTIFY_SOCKET", "/nonexistent/skyvane.sock", 1);
  const auto r = Notify("READY=1");
  EXPECT_FALSE(r.supported);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message.rfind("dial unixgram /nonexistent/skyvane.sock: ", 0), 0u)
      << r.result.error().message;
}

// The disposition of `signal` now: SIG_DFL, SIG_IGN or a handler.
void (*Disposition(int signal))(int) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

TEST(SignalRelayTest, DeliversAndDropsWhenFull) {
  Channel<Signal> reload(1), stopCh(1);
  auto reloadWaker = std::make_shared<Waker>(), stopWaker = std::make_shared<Waker>();
  reload.SetWaker(reloadWaker, false);
  stopCh.SetWaker(stopWaker, false);
  SignalRelay relay;
  std::string error;
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
  ASSERT_TRUE(relay.Start({{SIGHUP, &reload}, {SIGTERM, &stopCh}}, error)) << error;
  EXPECT_NE(Disposition(SIGHUP), SIG_DFL);
  EXPECT_NE(Disposition(SIGTERM), SIG_DFL);
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(WaitReady(reload, *reloadWaker, 10s));
  auto got = reload.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name(), "hangup");
  // A second and third SIGHUP: one waits in the queue, the other is dropped. The third is sent
  // only once the second is queued, so the two cannot merge on the way.
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(WaitReady(reload, *reloadWaker, 10s));
  ::kill(::getpid(), SIGHUP);
  // The relay looks at the signals in the order of its routes: once SIGTERM has come through,
  // the third SIGHUP has been dealt with.
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(WaitReady(stopCh, *stopWaker, 10s));
  EXPECT_TRUE(reload.TryReceive());
  EXPECT_FALSE(reload.TryReceive());
  EXPECT_EQ(stopCh.Receive()->Name(), "terminated");
  relay.Stop();
  // After delivery ended the default action is back.
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
}

// A signal sent from another thread while the handler is being put in place, and a storm of
// them, come through as one queued value each route, from whichever thread took them.
TEST(SignalRelayTest, SignalsTakenOnAnyThreadReachTheQueue) {
  Channel<Signal> reload(1);
  auto waker = std::make_shared<Waker>();
  reload.SetWaker(waker, false);
  SignalRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start({{SIGHUP, &reload}}, error)) << error;
  std::thread storm([] {
    for (int i = 0; i < 1000; ++i) ::kill(::getpid(), SIGHUP);
  });
  storm.join();
  ASSERT_TRUE(WaitReady(reload, *waker, 10s));
  EXPECT_TRUE(reload.TryReceive());
  relay.Stop();
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
}

// A loop that starts a long job stays free: it sees the job running, cannot start a second one,
// and is woken when the job ends.
TEST(BackgroundJobTest, OneJobAtATimeAndTheLoopIsWokenAtItsEnd) {
  auto waker = std::make_shared<Waker>();
  BackgroundJob job(waker);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  const auto body = [&] {
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    ++runs;
  };
  EXPECT_FALSE(job.Busy());
  const auto ticket = waker->Ticket();
  ASSERT_TRUE(job.Start(body));
  EXPECT_TRUE(job.Busy());
  EXPECT_FALSE(job.Start(body));  // the running one is not doubled
  release.set_value();
  waker->WaitUntil(ticket, std::chrono::steady_clock::now() + 10s);
  EXPECT_NE(waker->Ticket(), ticket);
  job.Join();
  EXPECT_FALSE(job.Busy());
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(job.Start(body));  // the next one starts once the first has ended
  job.Join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(Signal{SIGINT}.Name(), "interrupt");
  EXPECT_EQ(Signal{SIGQUIT}.Name(), "quit");
  EXPECT_EQ(Signal{SIGTERM}.Name(), "terminated");
  EXPECT_EQ(Signal{SIGHUP}.Name(), "hangup");
}

}  // namespace
}  // namespace skyvane
