// The operating system's part outside HTTP (the command line, random bytes,
// open-file limit, the allocator, threads); every function may be called
// from any thread unless it says otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quzel::platform {

/// The arguments after the program's name, in UTF-8, from `main`'s `argc`
/// and `argv`: on POSIX systems `argv` as it is; on Windows the process's
/// UTF-16 command line converted (`argv` there holds the ANSI code page's
/// bytes, which lose characters).
std::vector<std::string> commandArguments(int argc, char** argv);

/// Fills `out` with cryptographically secure random bytes; false when the system gives none.
bool randomBytes(std::span<unsigned char> out);

/// Raises the soft open-file limit as far as the system allows; does nothing where there is none.
void raiseOpenFileLimit();

/// Sets the process's allocator up for large bodies passing between threads,
/// where the system allows it: freed memory is kept for reuse until
/// `releaseFreedMemory`. Call once, before any thread starts; does nothing
/// elsewhere.
void tuneAllocator();

/// Hands memory the process has freed back to the system where the allocator
/// keeps it otherwise; does nothing elsewhere.
void releaseFreedMemory();

/// A thread of the system, with a stack of the size asked for, that is
/// joined once: by `join`, or else by the destructor. Move-only; an empty
/// handle names no thread.
class thread {
 public:
  thread() = default;
  /// Runs `fn(arg)` on a new thread whose stack reserves about `stackBytes`
  /// (the system may round it up); an empty handle when no thread starts.
  static thread start(void (*fn)(void*), void* arg, std::size_t stackBytes);
  thread(thread&& other) noexcept;
  /// Joins the thread held before.
  thread& operator=(thread&& other) noexcept;
  ~thread();
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  explicit operator bool() const { return native_ != nullptr; }
  /// True when called on the thread this handle names.
  bool isCurrent() const;
  /// Waits for the thread to end and frees what the system keeps for it;
  /// the handle is empty afterwards. On the thread itself, which cannot wait
  /// for its own end, the handle is let go instead: the system frees the
  /// thread's resources when it ends. Does nothing on an empty handle.
  void join();

 private:
  struct native;
  explicit thread(native* n) : native_(n) {}
  native* native_ = nullptr;
};

}  // namespace quzel::platform
