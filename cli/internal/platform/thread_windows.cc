// Windows threads whose stack size is a reservation. A size passed to the
// C runtime's thread start alone (as POSIX thread emulations do) is what the
// system commits up front, while the reservation stays the program's
// default (2 MiB with mingw-w64): the opposite of a small stack.
#include <windows.h>
#include <process.h>

#include <memory>

#include "platform/platform.h"

namespace quzel::platform {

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

bool startDetachedThread(void (*fn)(void*), void* arg, std::size_t stackBytes) {
  auto* start = new threadStart{fn, arg};
  // _beginthreadex rather than CreateThread, so that the C runtime sets up
  // its per-thread state.
  std::uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadMain,
                                         start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace quzel::platform
