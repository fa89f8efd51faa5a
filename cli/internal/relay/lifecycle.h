// The life of the relay: start, the reading loop, the tasks, the signals,
// the drain and the teardown. The relay module's entry, for `main` alone, on
// its own thread.
#pragma once

#include <chrono>

#include "relay/context.h"

namespace quzel::relay {

inline constexpr std::chrono::seconds drainTimeout{5};

/// Holds back SIGINT and SIGTERM in the calling thread and in every thread
/// it starts afterwards, until the relay takes them. Call first thing in
/// `main`, so that a signal in the first milliseconds of the process (while
/// the libraries load) still ends it through the teardown, with status 0.
void blockTerminationSignals();

/// Runs the relay on standard input and output until input ends (then
/// returns after the drain and the teardown) or a SIGINT or SIGTERM arrives
/// (then ends the process with status 0). SIGINT and SIGTERM must be blocked
/// in the calling thread before any other thread starts.
void StartMCPRelay();

}  // namespace quzel::relay
