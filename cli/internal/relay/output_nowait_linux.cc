// Linux: a write can be told not to wait (RWF_NOWAIT), for pipes and
// sockets alike, without changing the descriptor, which the agent shares:
// asking for room first would cost a system call per line.
#include <sys/uio.h>

#include <cerrno>

#include "relay/output_io.h"

namespace quzel::relay::outputIO::detail {

std::size_t writeLineNoWait(int fd, std::string_view line) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  for (;;) {
    ssize_t n = ::pwritev2(fd, parts, 2, -1, RWF_NOWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        return 0;
      // A terminal, a kernel without the flag, or a descriptor that cannot
      // be written at an offset.
      case EOPNOTSUPP:
      case EINVAL:
      case ENOSYS:
      case ESPIPE:
        return unsupported;
      default:
        return failed;
    }
  }
}

}  // namespace quzel::relay::outputIO::detail
