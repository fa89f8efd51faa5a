#include "relay/output_io.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace quzel::relay {
namespace {

// Two connected descriptors: what is written to `write` is read from `read`.
struct channel {
  int read = -1;
  int write = -1;
  ~channel() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }

  // Fills the writing end until it takes no more, without changing how the
  // descriptor behaves afterwards.
  void fill() const {
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(512, 'f');
    while (::write(write, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write, F_SETFL, flags);
  }

  // Everything that waits to be read now.
  std::string drain() const {
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<std::size_t>(n));
    ::fcntl(read, F_SETFL, flags);
    return all;
  }
};

channel openPipe() {
  channel c;
  int fds[2];
  if (::pipe(fds) == 0) c.read = fds[0], c.write = fds[1];
  return c;
}

channel openSocketPair() {
  channel c;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) c.read = fds[0], c.write = fds[1];
  return c;
}

// A terminal: the writing end is the terminal the program would see, the
// reading end its master side.
channel openTerminal() {
  channel c;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return c;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return c;
  }
  const char* name = ::ptsname(master);
  c.read = master;
  if (name != nullptr) c.write = ::open(name, O_WRONLY | O_NOCTTY);
  return c;
}

struct kind {
  const char* name;
  channel (*open)();
};

const kind kKinds[] = {{"pipe", openPipe}, {"socket", openSocketPair}, {"terminal", openTerminal}};

// A descriptor with room takes the line and its line feed in one write;
// one without room takes nothing and returns at once instead of waiting.
TEST(OutputIO, WritesALineOnlyWhenThereIsRoom) {
  const std::string line = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  for (const kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    channel c = k.open();
    if (c.write < 0 && std::string(k.name) == "terminal") continue;  // no terminals here
    ASSERT_GE(c.write, 0);
    EXPECT_EQ(line.size() + 1, outputIO::writeLineIfRoom(c.write, line));
    // A terminal writes its own line ends.
    std::string got = c.drain();
    if (std::string(k.name) == "terminal") {
      EXPECT_EQ(0u, got.find(line)) << got;
    } else {
      EXPECT_EQ(line + "\n", got);
    }

    if (std::string(k.name) == "terminal") continue;  // its room depends on the line discipline
    c.fill();
    EXPECT_EQ(0u, outputIO::writeLineIfRoom(c.write, line));
    got = c.drain();
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(std::string::npos, got.find('{')) << "a part of the line was written";
    EXPECT_EQ(line.size() + 1, outputIO::writeLineIfRoom(c.write, line));
    EXPECT_EQ(line + "\n", c.drain());
  }
}

// A line longer than a pipe takes whole is left to the writer, and a
// reader that has gone makes the write fail instead of ending the process.
TEST(OutputIO, LongLinesWaitAndLostReadersFail) {
  signal(SIGPIPE, SIG_IGN);
  channel p = openPipe();
  ASSERT_GE(p.write, 0);
  EXPECT_EQ(0u, outputIO::writeLineIfRoom(p.write, std::string(PIPE_BUF, 'x')));
  EXPECT_EQ("", p.drain());
  ::close(p.read);
  p.read = -1;
  EXPECT_EQ(outputIO::failed, outputIO::writeLineIfRoom(p.write, "lost"));
  EXPECT_EQ(outputIO::failed, outputIO::writeLine(p.write, "lost"));
}

}  // namespace
}  // namespace quzel::relay
