// Windows: the system's preferred random generator and no open-file limit
// (the allocator is in allocator_windows.cc).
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

}  // namespace quzel::platform
