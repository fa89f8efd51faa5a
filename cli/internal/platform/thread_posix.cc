// POSIX threads with a stack of the size asked for.
#include <pthread.h>

#include <memory>

#include "platform/platform.h"

namespace quzel::platform {

namespace {

struct threadStart {
  void (*fn)(void*);
  void* arg;
};

void* threadMain(void* p) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(p));
  start->fn(start->arg);
  return nullptr;
}

}  // namespace

bool startDetachedThread(void (*fn)(void*), void* arg, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new threadStart{fn, arg};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc == 0;
}

}  // namespace quzel::platform
