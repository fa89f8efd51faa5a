// The operating system's side of the relay's output: whether a descriptor
// takes a line without blocking, and writes that resume after interrupts.
// Used by the output stream only.
#pragma once

#include <cstddef>
#include <string_view>

namespace quzel::relay::outputIO {

inline constexpr std::size_t failed = static_cast<std::size_t>(-1);

/// Whether a write of `bytes` bytes to `fd` will complete at once: the line
/// fits what the descriptor takes whole (a pipe's atomic size) and it has
/// room now.
bool takesAtOnce(int fd, std::size_t bytes);

/// Writes `line` and a line feed with one system call; the number of bytes
/// taken, or `failed`.
std::size_t writeLine(int fd, std::string_view line);

/// Writes some of `bytes` (at least one byte unless it fails); the number
/// taken, or `failed`.
std::size_t writeSome(int fd, std::string_view bytes);

}  // namespace quzel::relay::outputIO
