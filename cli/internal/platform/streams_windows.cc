// Windows: ReadFile and WriteFile on the descriptors' own handles, and a
// console control handler for Ctrl-C, Ctrl-Break and the console closing.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/streams.h"

namespace quzel::platform {

namespace {

// Calls larger than this go in pieces: the count is a DWORD.
constexpr std::size_t largestCall = 1u << 30;

HANDLE handleOf(int fd) {
  std::intptr_t h = _get_osfhandle(fd);
  // -1 for a descriptor that is not open, -2 for a standard stream the
  // process was started without.
  if (h == -1 || h == -2 || h == 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(h);
}

// The control handler takes no argument, so what it calls is kept here; it
// is set once, before the handler is installed.
struct terminationHandler {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  std::atomic<bool> taken{false};
};
terminationHandler termination;

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (!termination.taken.exchange(true)) termination.fn(termination.arg);
  // A later event, or a handler that returned: the first teardown is
  // ending the process. Returning would let the system end it at once.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepareStandardStreams() {
  // In text mode the C runtime turns "\n" into "\r\n" on output and drops
  // "\r" and stops at Ctrl-Z on input; protocol lines must pass unchanged
  // whatever writes them.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::ptrdiff_t readInput(int fd, char* buf, std::size_t size) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD want = static_cast<DWORD>(std::min(size, largestCall));
  // A writer's zero-byte write reaches a Windows pipe's reader as a
  // zero-byte read; only a broken pipe is the end there. A pipe that cannot
  // be peeked at is no Windows pipe: under Wine, a pipe of the host system
  // (a Linux parent's) reads zero bytes at its end, again and again.
  const bool pipe = GetFileType(h) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h, buf, want, &got, nullptr)) {
      DWORD waiting = 0;
      if (got == 0 && pipe && want > 0 &&
          PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr)) {
        continue;
      }
      return static_cast<std::ptrdiff_t>(got);
    }
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return -1;
  }
}

bool writeOutput(int fd, std::string_view bytes) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD n = static_cast<DWORD>(std::min(bytes.size(), largestCall));
    // A reader that has gone away fails the write (ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE); Windows raises no signal for it.
    if (!WriteFile(h, bytes.data(), n, &put, nullptr) || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

bool onTermination(void (*fn)(void*), void* arg) {
  termination.fn = fn;
  termination.arg = arg;
  // A process started in a new process group ignores Ctrl-C until it says
  // otherwise.
  SetConsoleCtrlHandler(nullptr, FALSE);
  return SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

// Before a handler is installed a console event ends the process at once,
// which is as good as the teardown while nothing has started yet.
void holdTerminationRequests() {}

void endProcess(int status) {
  // TerminateProcess rather than ExitProcess: the latter runs the DLLs'
  // detach code, which can wait on a lock that a thread it has just
  // stopped (an HTTP exchange in flight) was holding.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace quzel::platform
