/*
 * Computes the stack size as the distance between the calling thread's stack address limits.
 */
#include <windows.h>

#include "tasks/thread_stack_test.h"

namespace quzel::tasks {

std::size_t currentThreadStackBytes() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

}  // namespace quzel::tasks
