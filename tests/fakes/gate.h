#pragma once
// Holds the threads that enter it until a test opens it, and tells the test how many came.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace skyvane::testing_support {

class Gate {
 public:
  explicit Gate(std::chrono::seconds limit) : limit_(limit) {}

  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // False when fewer than `n` have entered within the gate's limit.
  bool WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit_, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace skyvane::testing_support
