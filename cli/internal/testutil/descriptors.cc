/*
 * Opens loopback listeners, sends whole buffers over sockets, holds SIGPIPE back from one thread,
 * and reads a pipe by lines or to its end. Descriptors come from openTCPSocket and openPipe, which
 * each platform defines for itself. sendAll runs under a brokenPipeGuard, so a vanished peer shows
 * up as a failed send. The outputPipe readers share buffer_: fill appends to it and the others
 * take from it, so bytes past one line wait for the next call.
 */
#include "testutil/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quzel::testutil {
namespace {

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

int listenOnLoopback(std::uint16_t& port, int backlog, bool nonBlocking) {
  port = 0;
  int fd = openTCPSocket(nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind picks a free port and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  brokenPipeGuard guard;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full non-blocking socket waits here for room, up to 100 ms a round, before the send is
      // tried again.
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
  // sigwait would block with nothing pending, hence the check first; the mask is restored last,
  // since unblocking a pending SIGPIPE would deliver it.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    int taken;
    sigwait(&set, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

outputPipe::outputPipe() {
  // The read end alone is non-blocking: the writer blocks on a full pipe as
  // on a terminal or a pipe to an agent.
  if (openPipe(fds_)) {
    const int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
  }
}

outputPipe::~outputPipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  closeWriteEnd();
}

void outputPipe::closeWriteEnd() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  // The -1 keeps the destructor from closing the descriptor again.
  fds_[1] = -1;
}

// Waits up to `ms` for the first bytes, then reads until the pipe is empty, which relies on the
// non-blocking read end. False means a timeout, a failure or an end with no bytes before it.
bool outputPipe::fill(int ms) {
  pollfd p{fds_[0], POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  bool got = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end of the pipe (0) after bytes still counts as bytes.
    return got;
  }
}

std::optional<std::string> outputPipe::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
  }
}

std::string outputPipe::drained() {
  while (fill(0)) {
  }
  return std::exchange(buffer_, {});
}

std::string outputPipe::readToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
  }
  return std::exchange(buffer_, {});
}

}  // namespace quzel::testutil
