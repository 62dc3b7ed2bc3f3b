#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace skyvane {

// Wakes one waiting thread whenever any of several sources changes, so a loop can wait on
// channels and timers at once. Thread-safe.
class Waker {
 public:
  // A ticket to wait on: Wait returns once Notify was called after the ticket was taken.
  std::uint64_t Ticket() const {
    std::lock_guard lock(mutex_);
    return seq_;
  }
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ++seq_;
    }
    cv_.notify_all();
  }
  // Waits for a notification after `ticket`, or until the deadline passes.
  template <typename TimePoint>
  void WaitUntil(std::uint64_t ticket, const TimePoint& deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return seq_ != ticket; });
  }
  void Wait(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return seq_ != ticket; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
};

// A closable queue between threads. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value. Close wakes every waiter; receivers still drain what is held.
// Thread-safe; owned by whoever creates it, shared by reference.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. Returns false, without sending, once it is closed.
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock,
                  [&] { return closed_ || items_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_) return false;
    const auto ticket = ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    if (waker_) waker_->Notify();
    if (capacity_ == 0) {
      // Hand-over: wait until this value has been taken (or the channel closed under us).
      taken_.wait(lock, [&] { return closed_ || received_ >= ticket; });
      if (received_ < ticket) {
        // Closed before anyone took it: withdraw it so it is not reported as delivered.
        items_.clear();
        return false;
      }
    }
    return true;
  }

  // Never blocks: false when the channel is full or closed (the value is dropped).
  bool TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= std::max<std::size_t>(capacity_, 1) ||
        (capacity_ == 0 && waitingReceivers_ == 0 && !pollingReceiver_)) {
      return false;
    }
    ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    if (waker_) waker_->Notify();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    ++waitingReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Never blocks: a value if one is held now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
    if (waker_) waker_->Notify();
  }

  // Notifies `waker` on every send and on close (for a loop that waits on several sources).
  // A receiver that polls with TryReceive also counts as waiting, so TrySend can hand over.
  void SetWaker(std::shared_ptr<Waker> waker, bool receiverPolls = true) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
    pollingReceiver_ = receiverPolls;
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // True when a Receive would not block (a value is held, or the channel is closed).
  bool Ready() const {
    std::lock_guard lock(mutex_);
    return closed_ || !items_.empty();
  }

 private:
  T TakeLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<T> items_;
  std::size_t sent_ = 0, received_ = 0, waitingReceivers_ = 0;
  bool closed_ = false;
  bool pollingReceiver_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace skyvane
