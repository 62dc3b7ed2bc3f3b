/*
 * Grows the buffers of answer bodies and keeps their total capacity within one limit.
 * BodyBudget::Append works out the new capacity and charges it before the buffer grows. When the
 * limit would be passed, the largest holder loses its body and is marked, and the client ends its
 * transfer after TakeEvicted. The lists point at the holders themselves, so Remove must come
 * before a holder is destroyed.
 */
#include "client/body_budget.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace skyvane::client {

bool BodyBuffer::Reserve(std::size_t cap) {
  if (cap <= cap_) return true;
  if (cap <= kHeapBytes) {
    void* p = std::realloc(data_, cap);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }
  void* p = nullptr;
  // cap_ tells heap memory from a mapping, here and in Free, so it must change together with
  // data_. Heap bytes are copied over by hand because mremap works only on mappings.
  if (data_ == nullptr || cap_ <= kHeapBytes) {
    p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (data_ != nullptr) {
      std::memcpy(p, data_, size_);
      std::free(data_);
    }
  } else {
    p = ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
  }
  data_ = static_cast<char*>(p);
  cap_ = cap;
  return true;
}

void BodyBuffer::Append(const char* p, std::size_t n) {
  // Nothing is checked here: the caller has reserved room for size_ + n bytes.
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void BodyBuffer::Free() {
  if (cap_ <= kHeapBytes) {
    std::free(data_);
  } else {
    ::munmap(data_, cap_);
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

std::size_t BodyCapacityFor(std::size_t capacity, std::size_t need, std::size_t max) {
  constexpr std::size_t kPage = 4096;
  if (need <= capacity) return capacity;
  std::size_t cap = std::max<std::size_t>(capacity * 2, kPage);
  // With capacity 8192, need 20000 and a large max, doubling gives 16384, need raises it to 20000
  // and whole pages make it 20480. Rounding comes last, so the result may pass `max` by less than
  // a page.
  cap = std::max(std::min(cap, max), need);
  return (cap + kPage - 1) / kPage * kPage;
}

void BodyBudget::Add(BodyHolder* holder) { holders_.push_back(*holder); }

void BodyBudget::Remove(BodyHolder* holder) {
  Release(holder);
  if (holder->budgetHook.is_linked()) holders_.erase(holders_.iterator_to(*holder));
  // Otherwise TakeEvicted could hand out a pointer to a holder that is gone.
  if (holder->overBudget) {
    evicted_.erase(std::remove(evicted_.begin(), evicted_.end(), holder), evicted_.end());
  }
}

void BodyBudget::Release(BodyHolder* holder) {
  used_ -= holder->charged;
  holder->charged = 0;
  holder->body.Free();
}

bool BodyBudget::Append(BodyHolder* holder, const char* data, std::size_t n, std::size_t maxBody) {
  if (holder->overBudget) return false;
  const std::size_t need = holder->body.size() + n;
  if (need > maxBody) {
    holder->tooLarge = true;
    return false;
  }
  if (need > holder->body.capacity()) {
    const std::size_t cap = BodyCapacityFor(holder->body.capacity(), need, maxBody);
    const std::size_t extra = cap - holder->charged;
    if (!Reserve(holder, extra)) return false;
    if (!holder->body.Reserve(cap)) {
      // The charge was made before the memory was asked for, so it is taken back.
      used_ -= extra;
      return false;
    }
    holder->charged = cap;
  }
  holder->body.Append(data, n);
  return true;
}

bool BodyBudget::Reserve(BodyHolder* self, std::size_t extra) {
  while (used_ + extra > limit_) {
    // The comparison is strict, so `self` gives way on a tie. With limit 100, holders of 50 and
    // 30, `self` at 20 and 20 more wanted, the 50 goes and 70 fits.
    BodyHolder* victim = self;
    for (BodyHolder& h : holders_) {
      if (h.charged > victim->charged) victim = &h;
    }
    Release(victim);
    victim->overBudget = true;
    if (victim == self) return false;
    evicted_.push_back(victim);
  }
  used_ += extra;
  if (used_ > peak_.load(std::memory_order_relaxed)) {
    peak_.store(used_, std::memory_order_relaxed);
  }
  return true;
}

std::vector<BodyHolder*> BodyBudget::TakeEvicted() { return std::exchange(evicted_, {}); }

}  // namespace skyvane::client
