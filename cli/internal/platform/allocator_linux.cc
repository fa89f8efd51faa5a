// Linux: glibc's allocator, set up for large bodies and trimmed on request.
#include <malloc.h>

#include "platform/platform.h"

namespace quzel::platform {

// glibc gives each thread a malloc arena of its own and hands large blocks
// back to the system as soon as they are freed. A large message passes
// through several threads (read, re-encoded, sent; its answer read and
// written), so each thread's arena kept its own high-water mark, and every
// large buffer came as fresh pages: a page fault costs microseconds, on a
// virtual machine many, and a megabyte is 256 of them. With one arena,
// blocks up to 32 MiB taken from the heap and up to 16 MiB of freed memory
// kept at its top, the next message reuses the pages of the last;
// `releaseFreedMemory` gives them back once the transfers have been idle a
// while. Small blocks come from each thread's own cache, as before.
void tuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// glibc keeps freed memory in its arenas; without this the footprint would
// stay at a burst's peak.
void releaseFreedMemory() { malloc_trim(0); }

}  // namespace quzel::platform
