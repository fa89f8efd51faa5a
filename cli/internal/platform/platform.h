// The operating system's part outside HTTP (random bytes, open-file limit,
// freed memory); every function may be called from any thread.
#pragma once

#include <span>

namespace quzel::platform {

/// Fills `out` with cryptographically secure random bytes; false when the system gives none.
bool randomBytes(std::span<unsigned char> out);

/// Raises the soft open-file limit as far as the system allows; does nothing where there is none.
void raiseOpenFileLimit();

/// Hands memory the process has freed back to the system where the allocator
/// keeps it otherwise; does nothing elsewhere.
void releaseFreedMemory();

}  // namespace quzel::platform
