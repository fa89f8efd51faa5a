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

// Only a file is taken to have room at once: a pipe's lines are left to
// the writer, and nothing of them is written here; a descriptor that is not
// open takes nothing.
TEST(OutputIO, WritesALineAtOnceOnlyToFiles) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  EXPECT_EQ(0u, outputIO::writeLineIfRoom(p.write, "held"));
  EXPECT_EQ(1u, outputIO::writeSome(p.write, "x"));
  EXPECT_EQ("x", p.take(16));
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(5u, outputIO::writeLineIfRoom(_fileno(f), "file"));
  std::rewind(f);
  char got[16] = {};
  EXPECT_EQ(5u, std::fread(got, 1, sizeof got, f));
  EXPECT_EQ(std::string("file\n"), std::string(got, 5));
  std::fclose(f);
  EXPECT_EQ(0u, outputIO::writeLineIfRoom(-1, "x"));
  EXPECT_EQ(0u, outputIO::writeLineIfRoom(1234, "x"));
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
