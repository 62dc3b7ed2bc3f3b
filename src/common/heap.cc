#include "common/heap.h"

#include <malloc.h>

namespace skyvane::heap {

void FixMmapThreshold() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called once at start-up; glibc takes its arena lock
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void Trim() { ::malloc_trim(0); }

}  // namespace skyvane::heap
