// The operating system's side of the relay's output: a line written only if
// the descriptor takes it without blocking, and writes that resume after
// interrupts.
// Used by the output stream only.
#pragma once

#include <cstddef>
#include <string_view>

namespace quzel::relay::outputIO {

inline constexpr std::size_t failed = static_cast<std::size_t>(-1);

/// Writes `line` and a line feed with one system call if `fd` takes them
/// without waiting: the number of bytes taken (some sockets take a part),
/// 0 when it would have to wait (nothing is written then), or `failed`.
/// A line longer than a pipe takes whole always waits.
std::size_t writeLineIfRoom(int fd, std::string_view line);

/// Writes `line` and a line feed with one system call; the number of bytes
/// taken, or `failed`.
std::size_t writeLine(int fd, std::string_view line);

/// Writes some of `bytes` (at least one byte unless it fails); the number
/// taken, or `failed`.
std::size_t writeSome(int fd, std::string_view bytes);

namespace detail {

inline constexpr std::size_t unsupported = static_cast<std::size_t>(-2);

/// Where the system lets one write refuse to wait: `writeLineIfRoom` in one
/// system call, or `unsupported` where it cannot (this system, or this kind
/// of descriptor, such as a terminal).
std::size_t writeLineNoWait(int fd, std::string_view line);

}  // namespace detail

}  // namespace quzel::relay::outputIO
