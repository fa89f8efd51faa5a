// Linux makes descriptors close-on-exec as it creates them, so starting a
// child needs no lock.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/descriptors.h"

namespace quzel::testutil {

bool openPipe(int fds[2], bool nonBlocking) {
  if (::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0) return true;
  fds[0] = fds[1] = -1;
  return false;
}

int openTCPSocket(bool nonBlocking) {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int acceptConnection(int listenFd, bool nonBlocking) {
  int fd;
  do fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::unique_lock<std::shared_mutex> holdForSpawn() { return {}; }

}  // namespace quzel::testutil
