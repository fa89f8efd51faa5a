// Linux: getrandom, the open-file limit up to the hard one, and glibc's
// malloc_trim.
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/platform.h"

namespace quzel::platform {

bool randomBytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// glibc keeps the memory of each thread's malloc arena after it is freed;
// without this the footprint would stay at a burst's peak.
void releaseFreedMemory() { malloc_trim(0); }

}  // namespace quzel::platform
