#include "relay/output_io.h"

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quzel::relay {
namespace {

struct pipeEnds {
  int read = -1;
  int write = -1;
  pipeEnds() {
    int fds[2];
    if (_pipe(fds, 64 * 1024, _O_BINARY) == 0) read = fds[0], write = fds[1];
  }
  ~pipeEnds() {
    if (read >= 0) _close(read);
    if (write >= 0) _close(write);
  }
  std::string take(std::size_t n) {
    std::string s(n, '\0');
    int got = _read(read, s.data(), static_cast<unsigned>(n));
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
  }
};

// Only a file is taken to have room at once; a pipe's lines go through the
// writer, and a descriptor that is not open takes nothing.
TEST(OutputIO, TakesAtOnceOnlyForFiles) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  EXPECT_FALSE(outputIO::takesAtOnce(p.write, 10));
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(outputIO::takesAtOnce(_fileno(f), 10));
  std::fclose(f);
  EXPECT_FALSE(outputIO::takesAtOnce(-1, 10));
  EXPECT_FALSE(outputIO::takesAtOnce(1234, 10));
}

// A line goes out with its line feed and nothing else: no "\r" is added,
// and one in the line stays.
TEST(OutputIO, WritesTheLineAndItsLineFeed) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  const std::string line = "{\"a\":\"b\\r\\n\"}\r";
  EXPECT_EQ(line.size() + 1, outputIO::writeLine(p.write, line));
  EXPECT_EQ(line + "\n", p.take(line.size() + 1));
  EXPECT_EQ(5u, outputIO::writeSome(p.write, "hello"));
  EXPECT_EQ("hello", p.take(5));
}

// With the reader gone, writes fail instead of ending the process.
TEST(OutputIO, WritesFailWhenTheReaderIsGone) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  _close(p.read);
  p.read = -1;
  EXPECT_EQ(outputIO::failed, outputIO::writeLine(p.write, "lost"));
  EXPECT_EQ(outputIO::failed, outputIO::writeSome(p.write, "lost"));
  EXPECT_EQ(outputIO::failed, outputIO::writeSome(-1, "x"));
}

}  // namespace
}  // namespace quzel::relay
