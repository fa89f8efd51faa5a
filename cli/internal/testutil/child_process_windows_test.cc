#include "testutil/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>

namespace quzel::testutil {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> helper(std::vector<std::string> args) {
  args.insert(args.begin(), CHILD_HELPER);
  return args;
}

TEST(Run, FeedsInputAndCollectsOutputs) {
  auto r = run(helper({"cat", "3"}), "line one\r\nline two\n");
  EXPECT_EQ("line one\r\nline two\n", r.out);
  EXPECT_EQ("oops\n", r.err);
  EXPECT_EQ(3, r.status);
}

// Large input and output at once must not deadlock on full pipes.
TEST(Run, LargeInputAndOutput) {
  std::string input(1 << 20, 'x');
  auto r = run(helper({"cat"}), input);
  EXPECT_EQ(input.size(), r.out.size());
  EXPECT_EQ(0, r.status);
}

// Arguments reach the child's argv as they were, whatever the command
// line's quoting has to do for them.
TEST(Run, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "a\"quote",
                                         "back\\slash",
                                         "trailing\\",
                                         "trailing space\\",
                                         "\\\\\"",
                                         "tab\there",
                                         "{\"json\":\"x y\"}"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(helper(argv), "");
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(expected, r.out);
}

TEST(Run, EnvironmentChanges) {
  SetEnvironmentVariableA("QUZEL_TESTUTIL_REMOVED", "present");
  SetEnvironmentVariableA("QUZEL_TESTUTIL_KEPT", "kept");
  auto r =
      run(helper({"env", "QUZEL_TESTUTIL_ADDED", "QUZEL_TESTUTIL_REMOVED", "QUZEL_TESTUTIL_KEPT"}),
          "", {"QUZEL_TESTUTIL_ADDED=a=b", "quzel_testutil_removed="});
  SetEnvironmentVariableA("QUZEL_TESTUTIL_REMOVED", nullptr);
  SetEnvironmentVariableA("QUZEL_TESTUTIL_KEPT", nullptr);
  // Names are matched without regard to case, as Windows does.
  EXPECT_EQ(
      "QUZEL_TESTUTIL_ADDED=a=b\nQUZEL_TESTUTIL_REMOVED=(unset)\n"
      "QUZEL_TESTUTIL_KEPT=kept\n",
      r.out);
}

// A child still running at the limit is ended as SIGTERM would end it; what
// it wrote before is kept. (Starting a child takes about a second under
// Wine, hence the limit.)
TEST(Run, EndsTheChildAfterTheLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(helper({"sleep"}), "", {}, 5s);
  EXPECT_EQ(128 + SIGTERM, r.status);
  EXPECT_EQ("ready\n", r.out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Run, MissingProgram) {
  auto r = run({"C:\\nonexistent\\program.exe"}, "");
  EXPECT_EQ(127, r.status);
}

}  // namespace
}  // namespace quzel::testutil
