// The operating system's side of the diagnostics log: a file opened for
// appending and written one line per call, its size and name, standard
// error, the process id. Internal to the diag module; one object is used
// under its owner's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quzel::diag::system {

class logFile {
 public:
  logFile() = default;
  ~logFile();
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;

  /// Opens `path` for appending, creating it when missing, so that every
  /// write lands at the end whatever other processes write; false with
  /// `error` (the system's words) when it cannot.
  bool open(const std::string& path, std::string& error);
  /// Takes standard error as the log; lines that it cannot take at once (a
  /// pipe nobody reads) are dropped rather than waited for.
  void useStandardError();
  /// Closes the file (standard error is left open).
  void close();

  /// Writes `line` (its line feed included) with one system call; false
  /// with `error` when the write failed or was cut short.
  bool writeLine(std::string_view line, std::string& error);
  /// The size of the open file now, -1 when unknown or not a file.
  std::int64_t size() const;
  /// Whether `path` still names the open file (another process may have
  /// renamed it away).
  bool isAt(const std::string& path) const;

 private:
  std::intptr_t handle_ = -1;
  bool standardError_ = false;
};

/// Renames `from` to `to`, replacing `to`; false when it cannot.
bool renameReplacing(const std::string& from, const std::string& to);

/// Writes `text` to standard error, ignoring a failure.
void writeStandardError(std::string_view text);

std::int64_t processID();

}  // namespace quzel::diag::system
