// Windows threads whose stack size is a reservation. A size passed to the
// C runtime's thread start alone (as POSIX thread emulations do) is what the
// system commits up front, while the reservation stays the program's
// default (2 MiB with mingw-w64): the opposite of a small stack.
#include <windows.h>
#include <process.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace quzel::platform {

struct thread::native {
  HANDLE handle;
  unsigned id;
};

namespace {

struct threadStart {
  void (*fn)(void*);
  void* arg;
};

unsigned __stdcall threadMain(void* p) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(p));
  start->fn(start->arg);
  return 0;
}

}  // namespace

thread thread::start(void (*fn)(void*), void* arg, std::size_t stackBytes) {
  // Failures are values: nothing here throws, not even on a full heap.
  std::unique_ptr<native> handle(new (std::nothrow) native{});
  std::unique_ptr<threadStart> start(new (std::nothrow) threadStart{fn, arg});
  if (!handle || !start) return thread();
  // _beginthreadex rather than CreateThread, so that the C runtime sets up
  // its per-thread state.
  std::uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadMain,
                                    start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, &handle->id);
  if (h == 0) return thread();
  start.release();  // the thread's own now
  handle->handle = reinterpret_cast<HANDLE>(h);
  return thread(handle.release());
}

bool thread::isCurrent() const { return native_ && native_->id == GetCurrentThreadId(); }

void thread::join() {
  if (!native_) return;
  // The thread itself only closes its handle: the system frees the rest
  // when it ends.
  if (!isCurrent()) WaitForSingleObject(native_->handle, INFINITE);
  CloseHandle(native_->handle);
  delete std::exchange(native_, nullptr);
}

}  // namespace quzel::platform
