// Without pipe2 and accept4 a descriptor is made first and marked
// close-on-exec after; a child started in between would inherit it (and,
// holding a socket or a pipe's write end, keep a peer from seeing its end).
// Descriptors are made under a shared lock that starting a child takes
// exclusively.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/descriptors.h"

namespace quzel::testutil {
namespace {

std::shared_mutex& making() {
  static std::shared_mutex mu;
  return mu;
}

bool setFlags(int fd, bool nonBlocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonBlocking) return true;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int withFlags(int fd, bool nonBlocking) {
  if (fd >= 0 && !setFlags(fd, nonBlocking)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool openPipe(int fds[2], bool nonBlocking) {
  std::shared_lock lock(making());
  if (::pipe(fds) != 0) {
    fds[0] = fds[1] = -1;
    return false;
  }
  if (setFlags(fds[0], nonBlocking) && setFlags(fds[1], nonBlocking)) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  fds[0] = fds[1] = -1;
  return false;
}

int openTCPSocket(bool nonBlocking) {
  std::shared_lock lock(making());
  return withFlags(::socket(AF_INET, SOCK_STREAM, 0), nonBlocking);
}

int acceptConnection(int listenFd, bool nonBlocking) {
  // A blocking accept would hold the lock, and every child start, until a
  // connection came; wait for one outside the lock, briefly.
  const int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  std::shared_lock lock(making());
  int fd;
  do fd = ::accept(listenFd, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  return withFlags(fd, nonBlocking);
}

std::unique_lock<std::shared_mutex> holdForSpawn() { return std::unique_lock(making()); }

}  // namespace quzel::testutil
