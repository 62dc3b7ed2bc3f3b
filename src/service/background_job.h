#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/channel.h"

namespace skyvane {

// Runs one job at a time on a thread of its own, so that the loop which starts it stays free to
// take other events meanwhile; the loop's Waker is notified when the job ends. Start, Join and
// the destructor belong to the owning loop's thread; Busy may be asked from anywhere.
class BackgroundJob {
 public:
  explicit BackgroundJob(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
  ~BackgroundJob() { Join(); }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // True from Start until the job has returned.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

  // Starts `job`; false, and nothing started, while the previous one still runs.
  bool Start(std::function<void()> job) {
    if (Busy()) return false;
    if (thread_.joinable()) thread_.join();  // ended already: this only reaps it
    busy_.store(true, std::memory_order_release);
    thread_ = std::thread([this, job = std::move(job)] {
      job();
      busy_.store(false, std::memory_order_release);
      if (waker_) waker_->Notify();
    });
    return true;
  }

  // Waits until the running job, if any, has returned.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

}  // namespace skyvane
