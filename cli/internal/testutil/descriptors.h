// Pipes, sockets and sends for tests, on Linux and on POSIX systems without
// pipe2, accept4 or MSG_NOSIGNAL. Every descriptor made here is close-on-exec
// and never reaches a child started under holdForSpawn. Callable from any
// thread.
#pragma once

#include <signal.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace quzel::testutil {

/// Makes a pipe into `fds` (read end first), non-blocking when asked;
/// false, with both left -1, when it cannot.
bool openPipe(int fds[2], bool nonBlocking = false);

/// A TCP socket for IPv4, non-blocking when asked; -1 when it cannot.
int openTCPSocket(bool nonBlocking = false);

/// Accepts a connection waiting on `listenFd`, non-blocking when asked; -1
/// when there is none or it fails. It may wait a moment for one on a
/// blocking `listenFd`, but not indefinitely.
int acceptConnection(int listenFd, bool nonBlocking = false);

/// Held while a child process is started: where a descriptor cannot be made
/// close-on-exec at once, no descriptor is being made meanwhile.
[[nodiscard]] std::unique_lock<std::shared_mutex> holdForSpawn();

/// Sends all of `bytes`, waiting while the socket is full; false when the
/// peer has gone or the socket fails. A gone peer raises no SIGPIPE.
bool sendAll(int fd, std::string_view bytes);

/// While it lives, a write in this thread to a pipe or socket whose reader
/// has gone fails with EPIPE instead of ending the process with SIGPIPE.
class brokenPipeGuard {
 public:
  brokenPipeGuard();
  /// Takes back a SIGPIPE raised meanwhile and restores the signal mask.
  ~brokenPipeGuard();
  brokenPipeGuard(const brokenPipeGuard&) = delete;
  brokenPipeGuard& operator=(const brokenPipeGuard&) = delete;

 private:
  sigset_t old_;
};

}  // namespace quzel::testutil
