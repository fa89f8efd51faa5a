#include "testutil/descriptors.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>

namespace quzel::testutil {
namespace {

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

bool sendAll(int fd, std::string_view bytes) {
  brokenPipeGuard guard;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

brokenPipeGuard::brokenPipeGuard() {
  sigset_t set = pipeSignal();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

brokenPipeGuard::~brokenPipeGuard() {
  // The SIGPIPE of a failed write is pending on this thread while blocked;
  // sigwait takes it without delivering it.
  sigset_t set = pipeSignal();
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    int taken;
    sigwait(&set, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace quzel::testutil
