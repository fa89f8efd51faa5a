#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/descriptors.h"
#include "testutil/sockets.h"

namespace quzel::testutil {

socketHandle listenSocket(std::uint16_t& port, int backlog) {
  return listenOnLoopback(port, backlog);
}

socketHandle acceptSocket(socketHandle listener) {
  return acceptConnection(static_cast<int>(listener));
}

socketHandle connectSocket(std::uint16_t port, bool wait) {
  int fd = openTCPSocket(!wait);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

long receiveSome(socketHandle s, char* buf, std::size_t n) {
  ssize_t got;
  do got = ::recv(static_cast<int>(s), buf, n, 0);
  while (got < 0 && errno == EINTR);
  return got < 0 ? -errno : static_cast<long>(got);
}

bool isResetError(int code) { return code == ECONNRESET; }

bool sendBytes(socketHandle s, std::string_view bytes) {
  return sendAll(static_cast<int>(s), bytes);
}

void shutdownSocket(socketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void closeSocket(socketHandle s) { ::close(static_cast<int>(s)); }

void resetSocket(socketHandle s) {
  linger l{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(s));
}

// A pipe whose read end becomes readable once woken.
struct socketWaker::impl {
  int fds[2] = {-1, -1};
};

socketWaker::socketWaker() : impl_(std::make_unique<impl>()) { openPipe(impl_->fds); }

socketWaker::~socketWaker() {
  if (impl_->fds[0] >= 0) ::close(impl_->fds[0]);
  if (impl_->fds[1] >= 0) ::close(impl_->fds[1]);
}

void socketWaker::wake() {
  char c = 0;
  [[maybe_unused]] auto n = ::write(impl_->fds[1], &c, 1);
}

bool socketWaker::waitReadable(socketHandle s, int ms) const {
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(s), POLLIN, 0}, {impl_->fds[0], POLLIN, 0}};
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

bool socketWaker::pause(int ms) const {
  if (ms <= 0) return true;
  pollfd fds[1] = {{impl_->fds[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (::poll(fds, 1, static_cast<int>(left.count())) > 0) return false;
  }
}

}  // namespace quzel::testutil
