#include "platform/streams.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "testutil/child_process.h"

namespace quzel::platform {
namespace {

using namespace std::chrono_literals;
using testutil::childProcess;

childProcess startChild(const char* mode) { return childProcess({STREAMS_CHILD, mode}); }

std::string everyByte(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

// Bytes reach the child and come back unchanged: line ends, NUL and Ctrl-Z
// (which ends text-mode input on Windows) included, and a zero-byte write
// in the middle does not end the input. The C runtime's own writes keep
// "\n" and "\r\n" as they are.
TEST(Streams, PassBytesUnchangedUntilInputEnds) {
  struct row {
    const char* name;
    std::string input;
  };
  const std::vector<row> rows = {
      {"empty", ""},
      {"line ends", "a\r\nb\nc\r"},
      {"control bytes", std::string("\0\x1a\r\r\n\n\xff\xfe", 8)},
      {"one MiB", everyByte(1 << 20)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    childProcess child = startChild("echo");
    std::size_t half = r.input.size() / 2;
    child.write(std::string_view(r.input).substr(0, half));
    child.write("");
    child.write(std::string_view(r.input).substr(half));
    child.closeInput();
    EXPECT_EQ(std::optional<int>(0), child.wait(60s));
    std::string out = child.remainingOutput();
    EXPECT_EQ(r.input.size() + 6, out.size());
    EXPECT_TRUE(out == r.input + "\nend\r\n") << "output differs";
  }
}

// Writing to a reader that has gone away is a failed write, never the end
// of the process.
TEST(Streams, WriteToAClosedReaderFails) {
  childProcess child = startChild("closed-reader");
  child.closeOutput();
  child.write("go\n");
  EXPECT_EQ(std::optional<int>(0), child.wait(30s));
}

// A request to end runs the handler once, on its own thread, while the main
// thread waits for input; a second request meanwhile changes nothing.
TEST(Streams, TerminationRunsTheHandlerOnce) {
  for (int sig : {TERMINATION_SIGNALS}) {
    SCOPED_TRACE(sig);
    childProcess child = startChild("terminate");
    ASSERT_EQ(std::optional<std::string>("ready"), child.readLine(30s));
    child.signal(sig);
    child.signal(sig);
    EXPECT_EQ(std::optional<std::string>("terminating 1"), child.readLine(30s));
    EXPECT_EQ(std::optional<int>(0), child.wait(30s));
    EXPECT_EQ("", child.remainingOutput());
  }
}

// Without a request, the end of input is what ends the child.
TEST(Streams, InputEndWithoutRequestDoesNotTerminate) {
  childProcess child = startChild("terminate");
  ASSERT_EQ(std::optional<std::string>("ready"), child.readLine(30s));
  child.closeInput();
  EXPECT_EQ(std::optional<int>(3), child.wait(30s));
  EXPECT_EQ("", child.remainingOutput());
}

}  // namespace
}  // namespace quzel::platform
