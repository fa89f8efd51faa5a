// Windows: the C runtime's allocator as it comes.
#include "platform/platform.h"

namespace quzel::platform {

// The C runtime allocates from the process heap, which needs no tuning for
// large blocks.
void tuneAllocator() {}

// The process heap decommits freed pages itself.
void releaseFreedMemory() {}

}  // namespace quzel::platform
