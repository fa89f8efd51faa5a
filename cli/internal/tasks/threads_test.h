// For the pool's tests: the stack the calling thread was given, and the
// threads the process has.
#pragma once

#include <cstddef>
#include <optional>

namespace quzel::tasks {

/// The size of the calling thread's stack: what is reserved for it, of
/// which the system commits only what is used.
std::size_t currentThreadStackBytes();

/// How many threads the process has now; absent where the system does not
/// tell.
std::optional<std::size_t> threadsInProcess();

}  // namespace quzel::tasks
