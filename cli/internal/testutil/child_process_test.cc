#include "testutil/child_process.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testutil/environment.h"

namespace quzel::testutil {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(Run, FeedsInputAndCollectsOutputs) {
  auto r = run(shell("cat; echo oops >&2; exit 3"), "line one\nline two\n");
  EXPECT_EQ("line one\nline two\n", r.out);
  EXPECT_EQ("oops\n", r.err);
  EXPECT_EQ(3, r.status);
}

// Large input and output at once must not deadlock on full pipes.
TEST(Run, LargeInputAndOutput) {
  std::string input(1 << 20, 'x');
  auto r = run(shell("cat; cat /dev/null"), input);
  EXPECT_EQ(input.size(), r.out.size());
  EXPECT_EQ(0, r.status);
}

TEST(Run, EnvironmentChanges) {
  ::setenv("QUZEL_TESTUTIL_REMOVED", "present", 1);
  auto r = run(shell("echo \"${QUZEL_TESTUTIL_ADDED-unset}/${QUZEL_TESTUTIL_REMOVED-unset}\""), "",
               {"QUZEL_TESTUTIL_ADDED=a=b", "QUZEL_TESTUTIL_REMOVED="});
  ::unsetenv("QUZEL_TESTUTIL_REMOVED");
  EXPECT_EQ("a=b/unset\n", r.out);
}

TEST(Run, KillsAfterLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(shell("exec sleep 30"), "", {}, 200ms);
  EXPECT_EQ(128 + SIGKILL, r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Run, MissingProgram) {
  auto r = run({"/nonexistent/program"}, "");
  EXPECT_EQ(127, r.status);
}

TEST(ChildProcess, ReadLineAndSignal) {
  childProcess child(
      shell("trap 'echo term; exit 0' TERM; echo ready; "
            "while :; do sleep 0.05; done"));
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ("ready", child.readLine(5s));
  // Nothing more arrives: readLine gives up after its limit.
  EXPECT_EQ(std::nullopt, child.readLine(100ms));
  child.signal(SIGTERM);
  EXPECT_EQ("term", child.readLine(5s));
  EXPECT_EQ(0, child.wait(5s));
  EXPECT_EQ(std::nullopt, child.readLine(100ms));
}

TEST(ChildProcess, InteractiveLines) {
  childProcess child(shell("while read -r l; do echo \"got $l\"; done; printf tail"));
  child.write("a\nb\n");
  EXPECT_EQ("got a", child.readLine(5s));
  EXPECT_EQ("got b", child.readLine(5s));
  child.closeInput();
  EXPECT_EQ(0, child.wait(5s));
  // A last line without a line feed is not a line.
  EXPECT_EQ(std::nullopt, child.readLine(100ms));
  EXPECT_EQ("tail", child.remainingOutput());
}

TEST(ChildProcess, WaitGivesUpAndSignalStatus) {
  childProcess child(shell("exec sleep 30"));
  EXPECT_EQ(std::nullopt, child.wait(100ms));
  child.signal(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, child.wait(5s));
}

// Writing to a child that has gone away must not kill the test with SIGPIPE.
TEST(ChildProcess, WriteAfterExitIsHarmless) {
  childProcess child(shell("exit 0"));
  EXPECT_EQ(0, child.wait(5s));
  child.write(std::string(1 << 17, 'x'));
  child.closeInput();
  EXPECT_EQ("", child.errorOutput());
}

TEST(ChildProcess, ClosedOutputMakesWritesFail) {
  childProcess child(shell("sleep 0.2; echo x || exit 9; exit 0"));
  child.closeOutput();
  EXPECT_EQ(std::nullopt, child.readLine(50ms));
  // The shell's echo dies of SIGPIPE or fails; either way not status 0.
  auto status = child.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(0, *status);
}

TEST(ChildProcess, BinaryPathIsSet) { EXPECT_FALSE(quzelBinary().empty()); }

// QUZEL_TEST_COMMAND's words replace the built binary; runs of spaces
// separate like one, and an empty or blank value counts as unset.
TEST(ChildProcess, TestCommandWords) {
  struct row {
    const char* value;  // null: unset
    std::vector<std::string> want;
    bool set;
  };
  const std::string bin = quzelBinary();
  const std::vector<row> rows = {
      {nullptr, {bin, "mcp"}, false},
      {"", {bin, "mcp"}, false},
      {"/usr/lib/wine/wine64 /b/quzel.exe", {"/usr/lib/wine/wine64", "/b/quzel.exe", "mcp"}, true},
      {"  loader   prog.exe ", {"loader", "prog.exe", "mcp"}, true},
      {"one", {"one", "mcp"}, true},
      {"   ", {bin, "mcp"}, false},
  };
  for (const auto& r : rows) {
    scopedEnv env("QUZEL_TEST_COMMAND", r.value);
    EXPECT_EQ(r.want, quzelCommand({"mcp"})) << (r.value ? r.value : "(unset)");
    EXPECT_EQ(r.set, testCommandSet()) << (r.value ? r.value : "(unset)");
  }
}

}  // namespace
}  // namespace quzel::testutil
