#include "testutil/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/child_process.h"

namespace quzel::testutil {
namespace {

// A listening socket on loopback, a client connected to it and the accepted
// end, all closed at the end.
struct connectedPair {
  explicit connectedPair(bool nonBlocking = false) {
    listener = openTCPSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    client = openTCPSocket();
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    accepted = acceptConnection(listener, nonBlocking);
  }
  ~connectedPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  int listener = -1;
  int client = -1;
  int accepted = -1;
};

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool pipeSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool pipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(Descriptors, CloseOnExecAndNonBlockingAsAsked) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_TRUE(openPipe(fds, asked));
    int socket = openTCPSocket(asked);
    ASSERT_GE(socket, 0);
    connectedPair pair(asked);
    ASSERT_GE(pair.accepted, 0);
    for (int fd : {fds[0], fds[1], socket, pair.accepted}) {
      EXPECT_TRUE(closeOnExec(fd)) << fd;
      EXPECT_EQ(asked, nonBlocking(fd)) << fd;
    }
    for (int fd : {fds[0], fds[1], socket}) ::close(fd);
  }
}

// A child sees none of the descriptors the test made: the shell tries to
// duplicate each and reports the ones that are open.
TEST(Descriptors, NoneReachesAChild) {
  int fds[2];
  ASSERT_TRUE(openPipe(fds));
  connectedPair pair;
  ASSERT_GE(pair.accepted, 0);
  std::string script = "for fd in";
  for (int fd : {fds[0], fds[1], pair.listener, pair.client, pair.accepted})
    script += " " + std::to_string(fd);
  script += "; do if { true <&$fd; } 2>/dev/null; then echo \"$fd open\"; fi; done";
  runResult r = run({"/bin/sh", "-c", script}, "");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Sending to a peer that has gone ends in false, not in SIGPIPE, and leaves
// the thread's signal mask as it was with no signal pending.
TEST(Descriptors, SendToAGonePeerFails) {
  connectedPair pair;
  ASSERT_GE(pair.accepted, 0);
  ::close(pair.accepted);
  pair.accepted = -1;
  const std::string chunk(64 * 1024, 'x');
  bool sent = true;
  // The first sends may still fill the buffers; the peer's reset ends it.
  for (int i = 0; i < 100 && sent; ++i) sent = sendAll(pair.client, chunk);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(pipeSignalBlocked());
  EXPECT_FALSE(pipeSignalPending());
}

TEST(Descriptors, GuardTurnsBrokenPipeIntoEPIPE) {
  int fds[2];
  ASSERT_TRUE(openPipe(fds));
  ::close(fds[0]);
  {
    brokenPipeGuard guard;
    EXPECT_TRUE(pipeSignalBlocked());
    errno = 0;
    EXPECT_EQ(-1, ::write(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
  }
  EXPECT_FALSE(pipeSignalBlocked());
  EXPECT_FALSE(pipeSignalPending());
  ::close(fds[1]);
}

}  // namespace
}  // namespace quzel::testutil
