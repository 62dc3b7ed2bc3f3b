#pragma once

// Fails the run when decoding one input holds, at any moment, more heap than 20 times the
// input's size plus a constant: what a decoder builds must stay in proportion to its text.
// Counted through the sanitizer allocator's hooks, with the sizes the program asked for.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <sanitizer/allocator_interface.h>

namespace skyvane::fuzz {

inline constexpr std::size_t kMemoryFactor = 20;
// The most a text within the value bound may cost: 100,000 YAML nodes at about 570 bytes each.
inline constexpr std::size_t kMemoryConstant = std::size_t{64} << 20;

inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> peakBytes{0};

inline void OnMalloc(const volatile void*, std::size_t size) {
  const std::size_t now = liveBytes.fetch_add(size) + size;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
inline void OnFree(const volatile void* p) {
  // The hook runs before the block is released, so its size is still known.
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  liveBytes.fetch_sub(size < liveBytes.load() ? size : liveBytes.load());
}

// One per input: from its creation to its end the heap may grow by at most the bound.
class MemoryBound {
 public:
  explicit MemoryBound(std::size_t inputSize) : inputSize_(inputSize) {
    static const bool kInstalled = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
    (void)kInstalled;
    start_ = liveBytes.load();
    peakBytes.store(start_);
  }
  ~MemoryBound() {
    const std::size_t grown = peakBytes.load() - start_;
    if (grown > kMemoryFactor * inputSize_ + kMemoryConstant) {
      std::fprintf(stderr, "decoding %zu bytes held %zu bytes of heap\n", inputSize_, grown);
      std::abort();
    }
  }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

 private:
  std::size_t inputSize_;
  std::size_t start_ = 0;
};

}  // namespace skyvane::fuzz
