// The standard streams as the relay uses them, and the process's end when
// the user or the system asks for it. Input is read by one thread at a time;
// output may be written from any thread, each write under the caller's lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace quzel::platform {

/// Descriptors are the C runtime's on every system: on Windows 0 and 1, or
/// one from _pipe or _open_osfhandle; the calls work on the handle beneath.
inline constexpr int standardInput = 0;
inline constexpr int standardOutput = 1;

/// Prepares the standard streams to carry protocol bytes unchanged (binary
/// mode, no line-end translation) and makes a write to a closed reader a
/// failed write rather than a signal. Call once at start, before any other
/// thread starts.
void prepareStandardStreams();

/// Reads up to `size` bytes from descriptor `fd` into `buf`. Gives the count
/// read, 0 at the end of input (a closed pipe's writer included), and -1 on
/// a failure. Interrupted reads are retried.
std::ptrdiff_t readInput(int fd, char* buf, std::size_t size);

/// Writes all of `bytes` to descriptor `fd`, continuing partial writes.
/// False when a write failed; the rest is then dropped.
bool writeOutput(int fd, std::string_view bytes);

/// Has `fn(arg)` called once, on a thread of its own, when the process is
/// asked to end: SIGINT or SIGTERM on POSIX; Ctrl-C, Ctrl-Break or the
/// console closing (or logoff, shutdown) on Windows. `fn` is expected to end
/// the process; later requests have no effect. Call before any other thread
/// starts: on POSIX the signals are blocked in the calling thread so that
/// every later thread inherits the mask. False when this cannot be arranged.
bool onTermination(void (*fn)(void*), void* arg);

/// Holds back the requests to end in the calling thread and every thread it
/// starts afterwards, until `onTermination` takes them: on POSIX SIGINT and
/// SIGTERM are blocked; on Windows it does nothing (a console event is only
/// taken by a handler, and before one is installed the system ends the
/// process). Call first thing in `main`, so that a request in the first
/// milliseconds of the process still reaches the teardown.
void holdTerminationRequests();

/// Ends the process at once with `status`: no static destructors, no
/// handlers run, no buffers flushed, whatever other threads are doing.
[[noreturn]] void endProcess(int status);

}  // namespace quzel::platform
