#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "relay/output_io.h"

namespace quzel::relay::outputIO {

namespace {

// Whether a write returns at once: a pipe with room takes up to PIPE_BUF
// bytes in one write without blocking, and sockets and terminals with room
// take such a line too; one whose reader has gone, or that is not open,
// fails at once.
bool writesAtOnce(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc == 1 && (p.revents & (POLLOUT | POLLERR | POLLNVAL)) != 0;
  }
}

}  // namespace

std::size_t writeLineIfRoom(int fd, std::string_view line) {
  if (line.size() + 1 > PIPE_BUF) return 0;
  const std::size_t n = detail::writeLineNoWait(fd, line);
  if (n != detail::unsupported) return n;
  return writesAtOnce(fd) ? writeLine(fd, line) : 0;
}

std::size_t writeLine(int fd, std::string_view line) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  for (;;) {
    ssize_t n = ::writev(fd, parts, 2);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failed;
  }
}

std::size_t writeSome(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return failed;
  }
}

}  // namespace quzel::relay::outputIO
