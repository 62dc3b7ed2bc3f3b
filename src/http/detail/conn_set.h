#pragma once

// Internal to the server: the set of open connections, which a shutdown waits on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace skyvane::http::detail {

struct Conn;

// The open connections, those on their way into the set, and the events a shutdown waits for (a
// connection ended, or a draining one changed state). Also tells when a burst of connections has
// ended. Owned by the server's core; thread-safe.
class ConnSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds a connection once its shared_ptr is whole (a scan takes it by its weak_from_this).
  void Add(Conn* c);
  // Removes a connection that is ending. True, once per burst, when the set has fallen to half a
  // peak of at least `burstPeak`: the caller then calls EndBurst, a little later.
  bool Remove(Conn* c, std::size_t burstPeak);
  // A new peak starts from the connections open now; returns the burst hook (never empty).
  std::function<void()> EndBurst();
  void SetBurstHook(std::function<void()> hook);

  // An accepted connection on its way to the set; a shutdown waits for it as for one in it.
  void BeginHandOver();
  void EndHandOver();
  // Wakes a shutdown waiting on the connections.
  void NoteChanged();

  // Calls `visit` for every connection, the lock held; returns the event count seen and
  // whether a hand-over is under way.
  template <class Visit>
  std::pair<std::uint64_t, bool> Scan(Visit visit) const {
    std::lock_guard lock(mu_);
    for (Conn* c : conns_) visit(c);
    return {events_, handingOver_ > 0};
  }
  // Waits until the event count moves from `seen`, or until `wake` when given.
  void WaitMoved(std::uint64_t seen, std::optional<Clock::time_point> wake);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::uint64_t events_ = 0;
  std::unordered_set<Conn*> conns_;
  std::size_t peak_ = 0;  // since the last burst ended
  std::size_t handingOver_ = 0;
  bool burstPending_ = false;
  std::function<void()> burstHook_;
};

}  // namespace skyvane::http::detail
