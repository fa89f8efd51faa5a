#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "diag/log_file.h"

namespace quzel::diag::system {
namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string describe(DWORD code) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof buf, nullptr);
  while (n > 0 &&
         (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buf, n);
}

// Every process that logs to the file shares it for writing, and for
// renaming while it is open (the rotation).
HANDLE openShared(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(wide(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A byte far past any end the log reaches, locked by each writer while it
// writes. Windows appends to a FILE_APPEND_DATA handle at the end in one
// step on local disks; where the end is found and written in two (some
// network file systems, Wine), the lock keeps two processes' lines from
// landing on the same bytes.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

OVERLAPPED lockRange() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return at;
}

}  // namespace

logFile::~logFile() { close(); }

bool logFile::open(const std::string& path, std::string& error) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file, whatever other processes have written. FILE_READ_DATA
  // only lets the writer lock (a lock needs read or write access).
  HANDLE h = openShared(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    error = describe(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

void logFile::useStandardError() {
  close();
  handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
  standardError_ = true;
}

void logFile::close() {
  if (handle_ != -1 && !standardError_) CloseHandle(handleOf(handle_));
  handle_ = -1;
  standardError_ = false;
}

bool logFile::writeLine(std::string_view line, std::string& error) {
  HANDLE h = handleOf(handle_);
  if (handle_ == -1 || h == nullptr || h == INVALID_HANDLE_VALUE) {
    error = "not open";
    return false;
  }
  DWORD written = 0;
  // Where the file system cannot lock, the line is written all the same.
  OVERLAPPED range = lockRange();
  const bool locked = !standardError_ && LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range);
  const bool wrote = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  const DWORD code = wrote ? 0 : GetLastError();
  if (locked) {
    range = lockRange();
    UnlockFileEx(h, 0, 1, 0, &range);
  }
  if (!wrote) {
    error = describe(code);
    return false;
  }
  if (written != line.size()) {
    error = "short write";
    return false;
  }
  return true;
}

std::int64_t logFile::size() const {
  LARGE_INTEGER size{};
  if (handle_ == -1 || standardError_ || !GetFileSizeEx(handleOf(handle_), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

bool logFile::isAt(const std::string& path) const {
  if (handle_ == -1 || standardError_) return false;
  HANDLE named = openShared(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(handleOf(handle_), &a) &&
                    GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void writeStandardError(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::int64_t processID() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace quzel::diag::system
