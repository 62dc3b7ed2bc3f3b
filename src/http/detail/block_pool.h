#pragma once

// Internal to the server: memory blocks that one thread takes and others give back.
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace skyvane::http::detail {

// Blocks of one size, kept for reuse once given back rather than freed: a block that another
// thread frees would stay behind as a hole in the heap of the thread that took it, between
// whatever that thread allocated since. Larger requests go to the heap. Owned by the server's
// core; thread-safe.
class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 256;

  BlockPool() = default;
  ~BlockPool() {
    while (free_ != nullptr) ::operator delete(std::exchange(free_, free_->next));
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  void* Allocate(std::size_t n) {
    if (n > kBlockSize) return ::operator new(n);
    {
      std::lock_guard lock(mu_);
      if (free_ != nullptr) return std::exchange(free_, free_->next);
    }
    return ::operator new(kBlockSize);
  }
  void Deallocate(void* p, std::size_t n) noexcept {
    if (n > kBlockSize) {
      ::operator delete(p);
      return;
    }
    std::lock_guard lock(mu_);
    free_ = ::new (p) Free{free_};
  }

 private:
  struct Free {
    Free* next;
  };
  std::mutex mu_;
  Free* free_ = nullptr;  // guarded by mu_
};

// An allocator over a pool, to give Asio's handlers their memory (net::bind_allocator).
template <class T>
struct PoolAllocator {
  using value_type = T;
  explicit PoolAllocator(BlockPool& p) noexcept : pool(&p) {}
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor): an allocator converts to its rebound forms
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool(other.pool) {}
  T* allocate(std::size_t n) { return static_cast<T*>(pool->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool->Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  BlockPool* pool;
};

}  // namespace skyvane::http::detail
