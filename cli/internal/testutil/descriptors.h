// Pipes, sockets and sends for tests, on Linux and on POSIX systems without
// pipe2, accept4 or MSG_NOSIGNAL. Every descriptor made here is close-on-exec
// and never reaches a child started under holdForSpawn. Callable from any
// thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quzel::testutil {

/// Makes a pipe into `fds` (read end first), non-blocking when asked;
/// false, with both left -1, when it cannot.
bool openPipe(int fds[2], bool nonBlocking = false);

/// A TCP socket for IPv4, non-blocking when asked; -1 when it cannot.
int openTCPSocket(bool nonBlocking = false);

/// A TCP socket listening on 127.0.0.1 at a free port, which goes to
/// `port`, with room for `backlog` connections waiting to be accepted;
/// non-blocking when asked. -1 (and `port` 0) when it cannot.
int listenOnLoopback(std::uint16_t& port, int backlog, bool nonBlocking = false);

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

/// A pipe in place of the agent's end of a relay's output: the relay writes
/// its lines to writeEnd(), which blocks as standard output does, and the
/// test reads them. Reading is for one thread at a time.
class outputPipe {
 public:
  outputPipe();
  ~outputPipe();
  outputPipe(const outputPipe&) = delete;
  outputPipe& operator=(const outputPipe&) = delete;

  int writeEnd() const { return fds_[1]; }
  /// Closes the write end, so that reading comes to the end once the
  /// writer's lines are read.
  void closeWriteEnd();
  /// One line without its line feed; absent when `limit` passes or the pipe
  /// ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  /// What has come and is not yet read, without waiting.
  std::string drained();
  /// What comes until the write end is closed, or as much as came within
  /// `limit`.
  std::string readToEnd(std::chrono::milliseconds limit);

 private:
  // Reads what there is into the buffer, waiting up to `ms` for a first
  // byte; false at the end of the pipe or when nothing came.
  bool fill(int ms);

  int fds_[2] = {-1, -1};
  std::string buffer_;
};

}  // namespace quzel::testutil
