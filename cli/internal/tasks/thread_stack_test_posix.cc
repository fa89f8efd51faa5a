/*
 * Reads the stack size from the calling thread's live pthread attributes; 0 means they could not
 * be fetched.
 */
#include <pthread.h>

#include "tasks/thread_stack_test.h"

namespace quzel::tasks {

std::size_t currentThreadStackBytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
}

}  // namespace quzel::tasks
