// POSIX threads with a stack of the size asked for.
#include <pthread.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace quzel::platform {

struct thread::native {
  pthread_t id;
};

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

thread thread::start(void (*fn)(void*), void* arg, std::size_t stackBytes) {
  // Failures are values: nothing here throws, not even on a full heap.
  std::unique_ptr<native> handle(new (std::nothrow) native{});
  std::unique_ptr<threadStart> start(new (std::nothrow) threadStart{fn, arg});
  if (!handle || !start) return thread();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return thread();
  pthread_attr_setstacksize(&attr, stackBytes);
  int rc = pthread_create(&handle->id, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return thread();
  start.release();  // the thread's own now
  return thread(handle.release());
}

bool thread::isCurrent() const {
  return native_ && pthread_equal(native_->id, pthread_self()) != 0;
}

void thread::join() {
  if (!native_) return;
  if (isCurrent()) {
    pthread_detach(native_->id);
  } else {
    pthread_join(native_->id, nullptr);
  }
  delete std::exchange(native_, nullptr);
}

}  // namespace quzel::platform
