// Windows: WriteFile on the descriptor's own handle. Only a file is known to
// take a line at once: a pipe cannot be asked how much room it has (the
// pipe's write quota reads 0 under Wine whatever is buffered) and a console
// stops taking output while the user holds it, so their lines go through
// the output stream's writer.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "relay/output_io.h"

namespace quzel::relay::outputIO {

namespace {

HANDLE handleOf(int fd) {
  std::intptr_t h = _get_osfhandle(fd);
  // -1 for a descriptor that is not open, -2 for a standard stream the
  // process was started without.
  if (h == -1 || h == -2 || h == 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(h);
}

std::size_t writeOnce(HANDLE h, const char* data, std::size_t size) {
  if (h == INVALID_HANDLE_VALUE) return failed;
  DWORD put = 0;
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  // A reader that has gone away fails the write (ERROR_NO_DATA or
  // ERROR_BROKEN_PIPE); Windows raises no signal for it.
  if (!WriteFile(h, data, n, &put, nullptr) || (put == 0 && n > 0)) return failed;
  return put;
}

}  // namespace

std::size_t writeLineIfRoom(int fd, std::string_view line) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
  return writeLine(fd, line);
}

std::size_t writeLine(int fd, std::string_view line) {
  // One WriteFile takes one buffer: the line and its line feed together.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  return writeOnce(handleOf(fd), whole.data(), whole.size());
}

std::size_t writeSome(int fd, std::string_view bytes) {
  return writeOnce(handleOf(fd), bytes.data(), bytes.size());
}

}  // namespace quzel::relay::outputIO
