/*
 * Turns blocked signals into messages on channels. Start blocks the routed signals, opens one
 * descriptor for signals and one for stopping, then starts a thread that polls both. Stop wakes
 * that thread through the second descriptor, joins it and closes both.
 */
#include "service/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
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

void BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalRelay::~SignalRelay() { Stop(); }

bool SignalRelay::Start(std::vector<std::pair<int, Channel<Signal>*>> routes, std::string& error) {
  routes_ = std::move(routes);
  sigset_t set;
  sigemptyset(&set);
  for (const auto& r : routes_) sigaddset(&set, r.first);
  // The calling thread must block them too, or the kernel may still deliver them to it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) {
    // The text is taken before Stop, whose close calls could change errno.
    error = std::string("signalfd: ") + ErrnoText(errno);
    Stop();
    return false;
  }
  // Started last, since loop reads the routes and descriptors without a lock.
  thread_ = std::thread([this] { loop(); });
  return true;
}

void SignalRelay::loop() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a signal that is ready at the same time.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // There is no early exit: a number routed twice reaches both channels.
    for (const auto& [number, channel] : routes_) {
      if (number == static_cast<int>(info.ssi_signo)) channel->TrySend(Signal{number});
    }
  }
}

void SignalRelay::Stop() {
  if (stopFd_ >= 0 && thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // The join comes before the closes because loop still polls these descriptors.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  // With -1 here, the destructor's Stop after an explicit one does nothing.
  signalFd_ = stopFd_ = -1;
}

}  // namespace skyvane
