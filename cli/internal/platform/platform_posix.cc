// Other POSIX systems (macOS first): getentropy and the open-file limit
// with macOS's cap (the allocator is in allocator_posix.cc).
#include <sys/types.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "platform/platform.h"

namespace quzel::platform {
namespace {

// getentropy gives at most this many bytes per call.
constexpr std::size_t entropyChunk = 256;

// macOS's OPEN_MAX: its kernel refuses a soft open-file limit above this
// with EINVAL, even when the hard limit is higher or unlimited (as it is by
// default there).
constexpr rlim_t openFilesCap = 10240;

}  // namespace

bool randomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), entropyChunk);
    if (getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // Refused: ask for as much as the cap allows, but never less than before.
  limit.rlim_cur = std::min(limit.rlim_max, openFilesCap);
  if (limit.rlim_cur > before) setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quzel::platform
