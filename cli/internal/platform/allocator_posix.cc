// Other POSIX systems (macOS first): the system allocator as it comes.
#include "platform/platform.h"

namespace quzel::platform {

// There is no portable way to tune the allocator.
void tuneAllocator() {}

// The system allocators of these systems return freed memory themselves, or
// offer no portable way to ask them to.
void releaseFreedMemory() {}

}  // namespace quzel::platform
