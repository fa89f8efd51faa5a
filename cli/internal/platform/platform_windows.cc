// Windows: the system's preferred random generator; no open-file limit,
// and no allocator memory to hand back.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstddef>

#include "platform/platform.h"

namespace quzel::platform {

bool randomBytes(std::span<unsigned char> out) {
  // BCryptGenRandom takes a ULONG length; larger requests go in pieces.
  constexpr std::size_t piece = 1 << 30;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), piece);
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return false;
    out = out.subspan(n);
  }
  return true;
}

// Windows limits handles per process only by memory, and the C runtime's
// descriptor table is not used for sockets.
void raiseOpenFileLimit() {}

// The C runtime allocates from the process heap, which decommits freed
// pages itself.
void releaseFreedMemory() {}

}  // namespace quzel::platform
