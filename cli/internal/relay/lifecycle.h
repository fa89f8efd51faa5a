// The life of the relay: start, the reading loop, the tasks, the signals,
// the drain and the teardown. The relay module's entry, for `main` alone, on
// its own thread.
#pragma once

#include <chrono>

#include "relay/context.h"

namespace quzel::relay {

inline constexpr std::chrono::seconds drainTimeout{5};

/// Runs the relay on standard input and output until input ends (then
/// returns after the drain and the teardown) or the process is asked to end
/// (SIGINT or SIGTERM; Ctrl-C, Ctrl-Break or the console closing on Windows:
/// then ends the process with status 0). The requests to end must be held
/// back (`platform::holdTerminationRequests`) before any other thread starts.
void StartMCPRelay();

}  // namespace quzel::relay
