#pragma once

#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"

namespace skyvane {

struct Signal {
  int number = 0;
  std::string Name() const;  // "hangup", "interrupt", "quit", "terminated"
};

// Delivers signals into channels without ever blocking on a channel: a signal that finds its
// channel full is dropped. Until Start a signal takes its default action; Start installs one
// process-wide handler for each routed signal, so that whichever thread the kernel picks, none
// is lost and none ends the process, and Stop puts the default action back.
class SignalRelay {
 public:
  SignalRelay() = default;
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // `routes`: for each signal number, the channel it goes to. Returns false if the relay could
  // not be set up (the error text in `error`); the signals then keep their default action.
  bool Start(std::vector<std::pair<int, Channel<Signal>*>> routes, std::string& error);
  void Stop();

 private:
  void loop();

  std::vector<std::pair<int, Channel<Signal>*>> routes_;
  int stopFd_ = -1;
  bool handling_ = false;
  std::thread thread_;
};

}  // namespace skyvane
