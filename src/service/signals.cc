#include "service/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace skyvane {

std::string Signal::Name() const {
  switch (number) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(number);
  }
}

namespace {

constexpr int kMaxSignal = 65;

// What the handler shares with the relay's thread: a flag per signal and a wake-up descriptor.
// Both live as long as the process, so that a handler still running in another thread while
// Stop restores the default action never writes to a closed (or reused) descriptor.
std::atomic<bool> pendingSignals[kMaxSignal];
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void onSignal(int number) {
  const int saved = errno;
  if (number > 0 && number < kMaxSignal) {
    pendingSignals[number].store(true, std::memory_order_release);
  }
  const std::uint64_t one = 1;
  // A full counter already means "wake up": the signal is seen anyway.
  (void)!::write(wakeFd.load(std::memory_order_acquire), &one, sizeof one);
  errno = saved;
}

bool setAction(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on, whichever thread the handler ran in.
  action.sa_flags = SA_RESTART;
  return ::sigaction(number, &action, nullptr) == 0;
}

}  // namespace

SignalRelay::~SignalRelay() { Stop(); }

bool SignalRelay::Start(std::vector<std::pair<int, Channel<Signal>*>> routes, std::string& error) {
  routes_ = std::move(routes);
  if (wakeFd.load() < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      error = std::string("eventfd: ") + ErrnoText(errno);
      return false;
    }
    wakeFd.store(fd, std::memory_order_release);
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    error = std::string("eventfd: ") + ErrnoText(errno);
    return false;
  }
  for (const auto& r : routes_) {
    if (r.first > 0 && r.first < kMaxSignal) pendingSignals[r.first].store(false);
  }
  thread_ = std::thread([this] { loop(); });
  // Each signal goes from its default action to the handler in one step: none is lost between.
  handling_ = true;
  for (const auto& r : routes_) {
    if (r.first <= 0 || r.first >= kMaxSignal || !setAction(r.first, &onSignal)) {
      error = std::string("sigaction: ") + ErrnoText(errno);
      Stop();
      return false;
    }
  }
  return true;
}

void SignalRelay::loop() {
  const int wake = wakeFd.load(std::memory_order_acquire);
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    for (const auto& [number, channel] : routes_) {
      if (pendingSignals[number].exchange(false, std::memory_order_acq_rel)) {
        channel->TrySend(Signal{number});
      }
    }
  }
}

void SignalRelay::Stop() {
  if (handling_) {
    for (const auto& r : routes_) {
      if (r.first > 0 && r.first < kMaxSignal) setAction(r.first, SIG_DFL);
    }
    handling_ = false;
  }
  if (stopFd_ >= 0 && thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

}  // namespace skyvane
