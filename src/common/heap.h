#pragma once

// The process's heap policy: the only place that talks to the allocator (glibc) directly.

#include <cstddef>

namespace skyvane::heap {

// glibc slides its mmap threshold up to the largest block freed and its trim threshold to twice
// that, so after one large text (a configuration file) up to 32 MiB of freed memory would stay
// resident for good. Fixed at the sliding threshold's own ceiling, blocks below 32 MiB come from
// the heap as they would once it had slid, and the trim threshold keeps its default: free memory
// at the top of the heap goes back. The service calls it once, before the first configuration load.
void FixMmapThreshold();

// Gives the heap's free memory back to the system (glibc's malloc_trim), walking every arena.
//
// glibc gives memory back on its own only from the top of a heap, so after a burst of frees the
// pages of freed blocks below a live one stay resident. Trimming pays after such a burst, when a
// working set the process will not need again for a while has just been freed: a fetch of many
// stations (its answers and transfer state; and once the client's thread that carried it has
// handed over and exited, that thread's cache of freed blocks), the client closing its kept
// connections between fetches, a crowd of connections to the endpoint closing, a configuration load
// (the text and the trees built from it). It walks the whole heap (about a millisecond per 10 MiB),
// so it is not for the steady path: never per request or per scrape.
//
// The service decides when to trim; the server and the client tell it when such a burst has
// ended (their hooks), and nothing below the service calls this. Thread-safe.
void Trim();

}  // namespace skyvane::heap
