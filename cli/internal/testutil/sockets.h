// TCP sockets on the loopback interface for test servers and clients, the
// same on every system: the small set of calls the scripted server and the
// HTTP client's tests need, over POSIX sockets (sockets_posix.cc) or
// Winsock (sockets_windows.cc). Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quzel::testutil {

/// A socket: a descriptor, or a Winsock SOCKET.
using socketHandle = std::intptr_t;
inline constexpr socketHandle kNoSocket = -1;

/// A socket listening on 127.0.0.1 at a free port, which goes to `port`,
/// with room for `backlog` connections waiting to be accepted; kNoSocket
/// (and `port` 0) when it cannot.
socketHandle listenSocket(std::uint16_t& port, int backlog);

/// Accepts a connection waiting on `listener`; kNoSocket when there is none
/// or it fails.
socketHandle acceptSocket(socketHandle listener);

/// A connection to 127.0.0.1:`port`. With `wait`, returns once connected
/// (kNoSocket when refused); without, returns at once while the connection
/// is being made.
socketHandle connectSocket(std::uint16_t port, bool wait = true);

/// Receives up to `n` bytes: how many came, 0 at the end, or the system's
/// error code negated.
long receiveSome(socketHandle s, char* buf, std::size_t n);

/// Whether `code` (from receiveSome, not negated) tells a reset connection.
bool isResetError(int code);

/// Sends all of `bytes`; false when the peer has gone or the socket fails.
bool sendBytes(socketHandle s, std::string_view bytes);

/// Shuts both directions down, which wakes a thread blocked on `s`.
void shutdownSocket(socketHandle s);

void closeSocket(socketHandle s);

/// Closes `s` with a reset instead of an orderly end.
void resetSocket(socketHandle s);

/// Lets waits on sockets be ended early from another thread.
class socketWaker {
 public:
  socketWaker();
  ~socketWaker();
  socketWaker(const socketWaker&) = delete;
  socketWaker& operator=(const socketWaker&) = delete;

  /// Ends every wait in progress and every later one. Any thread.
  void wake();
  /// Waits until `s` is readable (true), or `ms` passes (a negative `ms`
  /// waits without limit) or the waker is woken (false).
  bool waitReadable(socketHandle s, int ms) const;
  /// Waits `ms`; false when woken first.
  bool pause(int ms) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace quzel::testutil
