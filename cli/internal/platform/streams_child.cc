// A child process for streams_test: uses the standard streams the way the
// relay does, in the mode named by its first argument.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/streams.h"

namespace {

using namespace quzel::platform;

// Copies standard input to standard output until input ends, then writes
// "\nend\r\n" through the C runtime, whose text mode would change it.
int echo() {
  char buf[4096];
  for (;;) {
    std::ptrdiff_t n = readInput(standardInput, buf, sizeof buf);
    if (n < 0) return 2;
    if (n == 0) break;
    if (!writeOutput(standardOutput, std::string_view(buf, static_cast<std::size_t>(n)))) return 3;
  }
  std::fwrite("\nend\r\n", 1, 6, stdout);
  std::fflush(stdout);
  return 0;
}

// Once a line arrives, writes to an output nobody reads any more; ends with
// 0 when a write reports the failure.
int writeToClosedReader() {
  char buf[64];
  if (readInput(standardInput, buf, sizeof buf) <= 0) return 2;
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 1000; ++i) {
    if (!writeOutput(standardOutput, block)) return 0;
  }
  return 4;
}

std::atomic<int> requests{0};

void terminating(void*) {
  std::string line = "terminating " + std::to_string(++requests) + "\n";
  writeOutput(standardOutput, line);
  // Long enough for a second request to arrive while this one ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::_Exit(0);
}

// Says "ready" and waits for input; a request to end runs `terminating`.
int awaitTermination() {
  if (!onTermination(terminating, nullptr)) return 5;
  writeOutput(standardOutput, "ready\n");
  char buf[64];
  while (readInput(standardInput, buf, sizeof buf) > 0) {
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  prepareStandardStreams();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") return echo();
  if (mode == "closed-reader") return writeToClosedReader();
  if (mode == "terminate") return awaitTermination();
  return 64;
}
