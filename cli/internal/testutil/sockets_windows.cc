// Winsock. The socket layer is started with the first socket made and
// left running for the process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>

#include "testutil/sockets.h"

namespace quzel::testutil {
namespace {

bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET raw(socketHandle s) { return static_cast<SOCKET>(s); }

socketHandle handle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<socketHandle>(s);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

SOCKET openSocket(int type) {
  if (!started()) return INVALID_SOCKET;
  // Not inherited by child processes.
  return WSASocketW(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

socketHandle listenSocket(std::uint16_t& port, int backlog) {
  port = 0;
  SOCKET s = openSocket(SOCK_STREAM);
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return handle(s);
}

// Accepted sockets do not block: a send blocked on a full socket would not
// wake when the server shuts the socket down from another thread, as it
// does under Wine.
socketHandle acceptSocket(socketHandle listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
  }
  return handle(s);
}

socketHandle connectSocket(std::uint16_t port, bool wait) {
  SOCKET s = openSocket(SOCK_STREAM);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (!wait) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
  }
  sockaddr_in addr = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      (wait || WSAGetLastError() != WSAEWOULDBLOCK)) {
    ::closesocket(s);
    return kNoSocket;
  }
  return handle(s);
}

long receiveSome(socketHandle s, char* buf, std::size_t n) {
  int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  for (;;) {
    int got = ::recv(raw(s), buf, want, 0);
    if (got >= 0) return got;
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return -error;
    WSAPOLLFD p{raw(s), POLLRDNORM, 0};
    ::WSAPoll(&p, 1, 100);
  }
}

bool isResetError(int code) { return code == WSAECONNRESET; }

bool sendBytes(socketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = bytes.size() > (1 << 20) ? (1 << 20) : static_cast<int>(bytes.size());
    int n = ::send(raw(s), bytes.data(), chunk, 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{raw(s), POLLOUT, 0};
      ::WSAPoll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

void shutdownSocket(socketHandle s) { ::shutdown(raw(s), SD_BOTH); }

void closeSocket(socketHandle s) { ::closesocket(raw(s)); }

void resetSocket(socketHandle s) {
  linger l{1, 0};
  ::setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(raw(s));
}

// A UDP socket on the loopback interface that becomes readable once a
// datagram is sent to it; the datagram is never read, so it stays so.
struct socketWaker::impl {
  SOCKET s = INVALID_SOCKET;
  sockaddr_in addr{};
};

socketWaker::socketWaker() : impl_(std::make_unique<impl>()) {
  impl_->s = openSocket(SOCK_DGRAM);
  impl_->addr = loopback(0);
  int len = sizeof impl_->addr;
  if (impl_->s != INVALID_SOCKET &&
      (::bind(impl_->s, reinterpret_cast<sockaddr*>(&impl_->addr), sizeof impl_->addr) != 0 ||
       ::getsockname(impl_->s, reinterpret_cast<sockaddr*>(&impl_->addr), &len) != 0)) {
    ::closesocket(impl_->s);
    impl_->s = INVALID_SOCKET;
  }
}

socketWaker::~socketWaker() {
  if (impl_->s != INVALID_SOCKET) ::closesocket(impl_->s);
}

void socketWaker::wake() {
  char c = 0;
  ::sendto(impl_->s, &c, 1, 0, reinterpret_cast<sockaddr*>(&impl_->addr), sizeof impl_->addr);
}

bool socketWaker::waitReadable(socketHandle s, int ms) const {
  WSAPOLLFD fds[2] = {{raw(s), POLLRDNORM, 0}, {impl_->s, POLLRDNORM, 0}};
  int n = ::WSAPoll(fds, 2, ms);
  if (n <= 0 || fds[1].revents != 0) return false;
  return true;
}

bool socketWaker::pause(int ms) const {
  if (ms <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    WSAPOLLFD fds[1] = {{impl_->s, POLLRDNORM, 0}};
    if (::WSAPoll(fds, 1, static_cast<int>(left.count())) > 0) return false;
  }
}

}  // namespace quzel::testutil
