// For the module's tests only: the peak of the process's resident memory,
// where the system can tell it. Call from any thread.
#pragma once

#include <cstddef>
#include <optional>

namespace quzel::httptest {

/// Starts a new peak at the present resident size; false when the system
/// cannot.
bool resetPeakMemory();

/// The most resident memory since the last reset, in bytes; absent when
/// the system cannot tell.
std::optional<std::size_t> peakMemory();

}  // namespace quzel::httptest
