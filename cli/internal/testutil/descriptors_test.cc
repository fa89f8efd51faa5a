#include "testutil/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/child_process.h"

namespace quzel::testutil {
namespace {

// A listening socket on loopback, a client connected to it and the accepted
// end, all closed at the end.
struct connectedPair {
  explicit connectedPair(bool nonBlocking = false) {
    std::uint16_t port = 0;
    listener = listenOnLoopback(port, 4, nonBlocking);
    if (listener < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    client = openTCPSocket();
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // A non-blocking listener may not have the connection ready at once.
    for (int i = 0; i < 100 && accepted < 0; ++i) {
      accepted = acceptConnection(listener, nonBlocking);
      if (accepted < 0) ::usleep(10000);
    }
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
    for (int fd : {fds[0], fds[1], socket, pair.listener, pair.accepted}) {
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

// The listener is on loopback at the port it reports, and a second one gets
// another port.
TEST(Descriptors, ListensOnLoopbackAtAFreePort) {
  std::uint16_t first = 0, second = 0;
  const int a = listenOnLoopback(first, 1);
  const int b = listenOnLoopback(second, 1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(0, first);
  EXPECT_NE(first, second);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), addr.sin_addr.s_addr);
  EXPECT_EQ(first, ntohs(addr.sin_port));
  ::close(a);
  ::close(b);
}

// The writer's end blocks as standard output does; lines come out whole and
// in order, a line without its line feed only once it has one, and nothing
// is waited for longer than asked.
TEST(OutputPipe, LinesAsTheWriterWroteThem) {
  using namespace std::chrono_literals;
  outputPipe out;
  ASSERT_GE(out.writeEnd(), 0);
  EXPECT_FALSE(nonBlocking(out.writeEnd()));
  EXPECT_TRUE(closeOnExec(out.writeEnd()));
  auto put = [&](std::string_view bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::write(out.writeEnd(), bytes.data(), bytes.size()));
  };
  EXPECT_EQ(std::nullopt, out.readLine(50ms));
  EXPECT_EQ("", out.drained());
  put("one\ntwo\nthr");
  EXPECT_EQ("one", out.readLine(1s));
  EXPECT_EQ("two", out.readLine(1s));
  EXPECT_EQ(std::nullopt, out.readLine(50ms));
  put("ee\n");
  EXPECT_EQ("three", out.readLine(1s));
  put("four\nfi");
  EXPECT_EQ("four\nfi", out.drained());
  EXPECT_EQ("", out.drained());
}

// Reading to the end waits for the writer to close its end, and takes more
// than a pipe holds at once while the writer still writes.
TEST(OutputPipe, ReadToEndWaitsForTheWriter) {
  using namespace std::chrono_literals;
  outputPipe out;
  const std::string big(1 << 20, 'x');
  std::thread writer([&] {
    std::string_view left = big;
    while (!left.empty()) {
      const ssize_t n = ::write(out.writeEnd(), left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    out.closeWriteEnd();
  });
  const std::string got = out.readToEnd(30s);
  writer.join();
  EXPECT_EQ(big.size(), got.size());
  EXPECT_TRUE(got == big);

  outputPipe open;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", open.readToEnd(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace quzel::testutil
