#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/log_file.h"

namespace quzel::diag::system {
namespace {

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

std::string describe(int err) { return std::strerror(err); }

// Whether standard error takes a line now: a pipe nobody reads would
// otherwise hold the thread that logs. Lines stay far below PIPE_BUF, which
// a pipe with room takes whole.
bool readyForLine(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc == 1 && (p.revents & POLLOUT) != 0;
  }
}

}  // namespace

logFile::~logFile() { close(); }

bool logFile::open(const std::string& path, std::string& error) {
  close();
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      handle_ = fd;
      return true;
    }
    if (errno != EINTR) {
      error = describe(errno);
      return false;
    }
  }
}

void logFile::useStandardError() {
  close();
  handle_ = STDERR_FILENO;
  standardError_ = true;
}

void logFile::close() {
  if (handle_ >= 0 && !standardError_) ::close(fdOf(handle_));
  handle_ = -1;
  standardError_ = false;
}

bool logFile::writeLine(std::string_view line, std::string& error) {
  if (handle_ < 0) {
    error = "not open";
    return false;
  }
  if (standardError_ && !readyForLine(fdOf(handle_))) return true;
  for (;;) {
    const ssize_t n = ::write(fdOf(handle_), line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    error = n < 0 ? describe(errno) : "short write";
    return false;
  }
}

std::int64_t logFile::size() const {
  struct stat st {};
  if (handle_ < 0 || standardError_ || ::fstat(fdOf(handle_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool logFile::isAt(const std::string& path) const {
  struct stat mine {};
  struct stat named {};
  if (handle_ < 0 || ::fstat(fdOf(handle_), &mine) != 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t processID() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace quzel::diag::system
