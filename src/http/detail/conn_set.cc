/*
 * Keeps the open connections and an event count under one mutex, so that a shutdown can scan them
 * and then sleep until the count differs from the one its scan returned, missing no change in
 * between.
 */
#include "http/detail/conn_set.h"

#include <algorithm>
#include <utility>

namespace skyvane::http::detail {

void ConnSet::Add(Conn* c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
  peak_ = std::max(peak_, conns_.size());
}

bool ConnSet::Remove(Conn* c, std::size_t burstPeak) {
  bool burstEnded = false;
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    ++events_;
    // With burstPeak 100 and a peak of 300, the removal that leaves 150 returns true; later ones
    // return false until EndBurst clears the flag.
    if (!burstPending_ && peak_ >= burstPeak && conns_.size() <= peak_ / 2) {
      burstPending_ = true;
      burstEnded = true;
    }
  }
  cv_.notify_all();
  return burstEnded;
}

std::function<void()> ConnSet::EndBurst() {
  std::lock_guard lock(mu_);
  peak_ = conns_.size();
  burstPending_ = false;
  // Calling an empty std::function would throw, hence the no-op.
  if (!burstHook_) return [] {};
  return burstHook_;
}

void ConnSet::SetBurstHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  burstHook_ = std::move(hook);
}

void ConnSet::BeginHandOver() {
  std::lock_guard lock(mu_);
  ++handingOver_;
}

void ConnSet::EndHandOver() {
  {
    std::lock_guard lock(mu_);
    // Scan reports hand-overs too, so a waiter may need this event.
    --handingOver_;
    ++events_;
  }
  cv_.notify_all();
}

void ConnSet::NoteChanged() {
  {
    std::lock_guard lock(mu_);
    ++events_;
  }
  cv_.notify_all();
}

void ConnSet::WaitMoved(std::uint64_t seen, std::optional<Clock::time_point> wake) {
  std::unique_lock lock(mu_);
  const auto moved = [&] { return events_ != seen; };
  if (wake) {
    cv_.wait_until(lock, *wake, moved);
  } else {
    cv_.wait(lock, moved);
  }
}

}  // namespace skyvane::http::detail
