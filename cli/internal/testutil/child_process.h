// Runs a program as a child process with pipes on its standard streams, for
// end-to-end tests of the built binary.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quzel::testutil {

/// The path of the built quzel binary (set by the build).
std::string quzelBinary();

/// The command that starts the relay under test, followed by `args`. It is
/// the built binary, unless QUZEL_TEST_COMMAND is set: then its words,
/// separated by spaces (no quoting; a path with a space cannot be named),
/// for instance "/usr/lib/wine/wine64 /abs/build-windows/cli/cmd/quzel.exe"
/// to run a Windows build's relay under Wine.
std::vector<std::string> quzelCommand(std::initializer_list<std::string> args = {});

/// Whether the relay under test is the one QUZEL_TEST_COMMAND names rather
/// than the built binary; rows that rely on the built binary being a POSIX
/// process of this system (its signals, limits, /proc) skip then.
bool testCommandSet();

/// The signals that ask the relay under test to end: SIGTERM and SIGINT.
/// Under QUZEL_TEST_COMMAND (a Windows build under Wine) only SIGINT: Wine
/// hands it to the program as Ctrl-C, through the program's console control
/// handler, while SIGTERM ends a Wine process at once without telling it.
std::vector<int> terminationSignals();

struct runResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

/// Runs `argv` (argv[0] is the program path) with `env` added to the current
/// environment ("NAME=value"; "NAME=" removes NAME), feeds `input` to its
/// standard input, closes it and waits for the end. Gives up (killing the
/// child) after `limit`.
runResult run(const std::vector<std::string>& argv, std::string_view input,
              const std::vector<std::string>& env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));

/// A running child for interactive tests.
class childProcess {
 public:
  childProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~childProcess();  // kills and reaps the child if it still runs
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  int pid() const;
  /// Writes to the child's standard input.
  void write(std::string_view bytes);
  /// Writes to the child's standard input without reading its output, for
  /// as long as the child takes bytes within `limit`; gives how many it took.
  std::size_t writeWithoutReading(std::string_view bytes, std::chrono::milliseconds limit);
  /// Closes the child's standard input.
  void closeInput();
  /// Closes our end of the child's standard output (its writes then fail).
  void closeOutput();
  /// Reads one line (without its line feed) from standard output; absent on
  /// end of output or when `limit` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  /// Sends a signal.
  void signal(int sig);
  /// Waits for the end; absent when `limit` passes. Gives the exit status,
  /// or 128 + signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  /// Everything the child wrote to standard output and not yet read by
  /// readLine, after it ended.
  std::string remainingOutput();
  std::string errorOutput();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace quzel::testutil
