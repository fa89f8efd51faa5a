// The life of the relay: start, the reading loop, the tasks, the signals,
// the drain and the teardown. The relay module's entry, for `main` alone, on
// its own thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "relay/context.h"

namespace quzel::relay {

inline constexpr std::chrono::seconds drainTimeout{5};

/// Holds back the requests to end the process until the relay is ready for
/// them. Call first in `main`, before any other thread starts.
void holdTerminationRequests();

/// Runs the relay on standard input and output until input ends (then
/// ends the process with status 0 after the drain and the teardown, without
/// waiting for tasks still running) or the process is asked to end (SIGINT
/// or SIGTERM; Ctrl-C, Ctrl-Break or the console closing on Windows: then
/// ends the process with status 0 too).
[[noreturn]] void StartMCPRelay();

/// The command line's arguments after the program's name, in UTF-8 on every
/// system, from `main`'s `argc` and `argv`.
std::vector<std::string> commandArguments(int argc, char** argv);

/// Writes `text` unchanged to descriptor `fd` (1 or 2), for what the
/// command line prints besides the relay; a failure is ignored.
void writeStandardStream(int fd, std::string_view text);

}  // namespace quzel::relay
