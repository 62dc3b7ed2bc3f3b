#pragma once
// The memory of answer bodies being received: each body in pages of its own, and one budget
// for all of them together.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/intrusive/list.hpp>

namespace skyvane::client {

// An answer body in pages of its own once it is larger than kHeapBytes: memory that a failed or
// finished transfer gives back returns to the system at once, instead of staying in the
// allocator's heap as free space that the peak of a fetch of endless answers would otherwise
// leave resident. Smaller bodies, the usual observation of a kilobyte or two, come from the heap:
// a mapping each cost a map, a page fault and an unmap per request, a tenth of a warm fetch's CPU
// time. Move-only.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { Free(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::string_view View() const { return {data_, size_}; }

  static constexpr std::size_t kHeapBytes = 16384;
  // Room for `cap` bytes in all; false when the system gives no memory.
  bool Reserve(std::size_t cap);
  void Append(const char* p, std::size_t n);
  void Free();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// One transfer's body and the capacity counted for it against the budget.
struct BodyHolder {
  BodyBuffer body;
  std::size_t charged = 0;
  bool overBudget = false;  // gave its body up to keep all bodies within the budget
  bool tooLarge = false;    // its body passed the bound of one answer
  // Its place among the budget's holders, so that a transfer's end costs the same however many
  // others are in flight.
  boost::intrusive::list_member_hook<> budgetHook;
};

// Capacity to reserve so that a body of `capacity` bytes can take `need` bytes in all: doubling
// (amortised appends), in whole pages, never below `need`, not beyond `max` unless `need` is.
std::size_t BodyCapacityFor(std::size_t capacity, std::size_t need, std::size_t max);

// The bodies of all transfers being received. Used on the client's thread only, but its peak.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A transfer starts; it stays counted until Remove.
  void Add(BodyHolder* holder);
  // A transfer ends: its body's memory is given back. The only way a body is freed.
  void Remove(BodyHolder* holder);

  // Appends to `holder`'s body. False when the transfer is to fail: its body passed `maxBody`
  // (tooLarge), it gave its body up to others (overBudget) or the system gave no memory. While
  // a body does not fit in the budget, the holder of the most gives its body up; other holders
  // that did are listed for TakeEvicted.
  bool Append(BodyHolder* holder, const char* data, std::size_t n, std::size_t maxBody);

  // Holders that gave their bodies up for another since the last call; their transfers end.
  std::vector<BodyHolder*> TakeEvicted();

  std::uint64_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t Used() const { return used_; }

 private:
  bool Reserve(BodyHolder* self, std::size_t extra);
  void Release(BodyHolder* holder);

  const std::size_t limit_;
  std::size_t used_ = 0;
  std::atomic<std::uint64_t> peak_{0};
  // In the order they were added: the first of equal holders is the first to give its body up.
  boost::intrusive::list<
      BodyHolder, boost::intrusive::member_hook<BodyHolder, boost::intrusive::list_member_hook<>,
                                                &BodyHolder::budgetHook>>
      holders_;
  std::vector<BodyHolder*> evicted_;
};

}  // namespace skyvane::client
