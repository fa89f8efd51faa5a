#include <windows.h>

#include "tasks/threads_test.h"

namespace quzel::tasks {

std::size_t currentThreadStackBytes() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

// Not counted: Wine, where the Windows build is tested, starts and ends
// threads of its own in the process, so a count says nothing of the pool's.
std::optional<std::size_t> threadsInProcess() { return std::nullopt; }

}  // namespace quzel::tasks
