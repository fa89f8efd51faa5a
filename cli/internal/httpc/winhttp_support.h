// Pieces of the module's WinHTTP backend that need no request handle: text
// conversions, where a redirect leads, how a WinHTTP or Winsock error code
// is described, the gzip decoder and the deadline timer. For the backend's
// own files (winhttp_*.cc) only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "httpc/http_client.h"

namespace quzel::http::winhttp {

using steadyClock = std::chrono::steady_clock;

/// Bytes as WinHTTP's wide strings, one character per byte: WinHTTP sends
/// header characters below 0x80 as they are, so ASCII passes unchanged.
std::wstring widen(std::string_view bytes);
/// The reverse of `widen` for text WinHTTP hands back (header lines).
std::string narrow(std::wstring_view text);

/// The URL that `reference` (a Location value) leads to from `base`.
std::string resolveReference(std::string_view base, std::string_view reference);

/// The path and query of a URL as the request line carries them ("/" when
/// the path is empty), without the fragment.
std::string requestTarget(std::string_view url);

/// The proxy as WinHTTP takes it, "host:port", from the value of a proxy
/// variable ("http://host:port/", "host:port", "host").
std::string proxyHostPort(std::string_view proxy);

/// What is known of a hop when an error code ends it.
struct errorContext {
  unsigned long code = 0;
  bool connected = false;  // a connection to the server was made or reused
  bool headDone = false;   // the final head reached the sink
  std::string host;
  std::chrono::milliseconds hopLimit{0};  // what was left of the limit
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds connectLimit{0};
};

/// Whether `code` says that the connection broke before anything of an
/// answer came: on a kept connection that the server closed meanwhile, the
/// request may go out again on a new one.
bool isStaleConnectionError(unsigned long code);

/// Describes the error that ended a hop: its kind (a reset as
/// `policy::isConnectionReset` tells), whether it arose reading the body,
/// and its cause alone (without method and URL).
failure classify(const errorContext& e);

/// Decodes a gzip (or zlib) body piece by piece, as the pieces come.
class decoder {
 public:
  /// For a Content-Encoding value: gzip, x-gzip and deflate decode;
  /// identity and no value need no decoder. Absent with `unknown` set for
  /// any other coding.
  static std::unique_ptr<decoder> forEncoding(std::string_view contentEncoding, bool& unknown);
  ~decoder();
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  /// Decodes `in` and hands the output to `out` in pieces of at most
  /// 64 KiB; stops when `out` returns false. False with `error` set when
  /// the bytes are not of the coding.
  bool decode(std::string_view in, const std::function<bool(std::string_view)>& out,
              std::string& error);

 private:
  explicit decoder(bool gzip);
  struct state;
  std::unique_ptr<state> state_;
  bool ended_ = false;
};

/// One thread that runs actions at their times, for the deadlines of one
/// client's exchanges. The thread starts with the first action.
class timerThread {
 public:
  timerThread() = default;
  ~timerThread();
  timerThread(const timerThread&) = delete;
  timerThread& operator=(const timerThread&) = delete;

  /// Runs `action` on the timer's thread at `when` (or soon after); false
  /// when the thread cannot be started. Any thread.
  bool schedule(steadyClock::time_point when, std::function<void()> action);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<steadyClock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quzel::http::winhttp
