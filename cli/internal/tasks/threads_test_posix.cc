#include <dirent.h>
#include <pthread.h>

#include "tasks/threads_test.h"

namespace quzel::tasks {

std::size_t currentThreadStackBytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
}

// Linux lists each thread of the process in /proc/self/task; a thread that
// has been joined is gone from it.
std::optional<std::size_t> threadsInProcess() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  std::size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace quzel::tasks
