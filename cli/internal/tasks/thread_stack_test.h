// For the pool's tests: the stack the calling thread was given.
#pragma once

#include <cstddef>

namespace quzel::tasks {

/// The size of the calling thread's stack: what is reserved for it, of
/// which the system commits only what is used.
std::size_t currentThreadStackBytes();

}  // namespace quzel::tasks
