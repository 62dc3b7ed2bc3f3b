#pragma once

// The process's heap policy: the only place that talks to the allocator (glibc) directly.

namespace skyvane::heap {

// Gives the heap's free memory back to the system (glibc's malloc_trim), walking every arena.
//
// glibc gives memory back on its own only from the top of a heap, so after a burst of frees the
// pages of freed blocks below a live one stay resident. Trimming pays after such a burst, when a
// working set the process will not need again for a while has just been freed: a fetch of many
// stations (its answers and transfer state), the client closing its kept connections between
// fetches, a crowd of connections to the endpoint closing. It walks the whole heap (about a
// millisecond per 10 MiB), so it is not for the steady path: never per request or per scrape.
//
// The service decides when to trim; the server and the client tell it when such a burst has
// ended (their hooks), and nothing below the service calls this. Thread-safe.
void Trim();

}  // namespace skyvane::heap
