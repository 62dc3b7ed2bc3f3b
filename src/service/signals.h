#pragma once

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"

namespace skyvane {

struct Signal {
  int number = 0;
  std::string Name() const;  // "hangup", "interrupt", "quit", "terminated"
};

// Blocks the given signals in the calling thread; threads started afterwards inherit the mask.
// Call before the first worker thread starts, so no thread takes their default action.
void BlockSignals(const std::vector<int>& signals);

// Delivers signals into channels from a thread of its own without ever blocking on a channel:
// a signal that finds its channel full is dropped. Stop ends delivery; signals that arrive
// afterwards stay blocked and do nothing.
class SignalRelay {
 public:
  SignalRelay() = default;
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // `routes`: for each signal number, the channel it goes to. Returns false if the relay could
  // not be set up (the error text in `error`).
  bool Start(std::vector<std::pair<int, Channel<Signal>*>> routes, std::string& error);
  void Stop();

 private:
  void loop();

  std::vector<std::pair<int, Channel<Signal>*>> routes_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace skyvane
