// A scripted HTTP/1.1 server on 127.0.0.1 for tests: records every request as
// it came on the wire and answers with exact scripted bytes or a scripted
// misbehaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quzel::testutil {

/// One request as it arrived.
struct recordedRequest {
  std::string requestLine;               // "POST /mcp HTTP/1.1"
  std::vector<std::string> headerLines;  // raw lines without CRLF, in order
  std::string body;                      // de-chunked when chunked
  std::string method;
  std::string target;  // path and query as sent
  /// Which connection carried it: 1 for the first accepted, and so on.
  std::size_t connection = 0;
  /// The first value of the header `name` (case-insensitive), empty when
  /// missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

/// What the server does with one request.
struct reply {
  enum class action {
    respond,           // write `bytes`, keep the connection open for more
    respondAndClose,   // write `bytes`, then close
    respondThenHang,   // write `bytes`, then keep the connection open silent
    hang,              // write nothing and keep the connection open
    close,             // close without answering
    reset,             // reset (SO_LINGER 0) without answering
    respondThenReset,  // write `bytes`, then reset
  };
  action act = action::respond;
  std::string bytes;
  std::chrono::milliseconds delay{0};  // wait before acting (after the
                                       // request has been read)

  /// A complete response with a Content-Length header. `extraHeaders` are
  /// raw lines each ending in "\r\n".
  static reply http(int status, std::string_view contentType, std::string_view body,
                    std::string_view extraHeaders = {});
};

/// A reply that only acts (its bytes, if any, written as they are).
reply act(reply::action a, std::string bytes = {});

/// The bytes of a 200 answer of unknown length (chunked), up to its first
/// chunk `chunk`: for a stream that goes on, or ends, as the test says.
std::string openStream(std::string_view contentType, std::string_view chunk);

class scriptedServer {
 public:
  using handler = std::function<reply(const recordedRequest&)>;

  /// Listens on 127.0.0.1 at a free port and answers each request with what
  /// `h` returns. `h` runs on the server's threads, one per connection, and
  /// may be called from several at once. A connection carries any number of
  /// requests (bodies sized by Content-Length or chunked). With a positive
  /// `idleLimit`, a kept-alive connection on which nothing of a next request
  /// has come within that time after an answer is closed, as a busy server
  /// does.
  explicit scriptedServer(handler h,
                          std::chrono::milliseconds idleLimit = std::chrono::milliseconds(0));
  /// Stops at once, also while connections hang: every open connection is
  /// shut down and every thread joined.
  ~scriptedServer();
  scriptedServer(const scriptedServer&) = delete;
  scriptedServer& operator=(const scriptedServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT"
  std::string baseURL() const;
  /// The requests received so far, in arrival order.
  std::vector<recordedRequest> requests() const;
  std::size_t requestCount() const;
  /// The number of connections accepted so far.
  std::size_t connectionCount() const;
  /// The number of connections closed for being idle (see idleLimit).
  std::size_t idleCloses() const;
  /// Waits until at least `n` requests have arrived or `limit` passed.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

/// A port on 127.0.0.1 where nothing listens (bound and closed again).
std::uint16_t unusedPort();
/// "http://HOST:PORT" where nothing listens.
std::string nothingListens(std::string_view host = "127.0.0.1");

}  // namespace quzel::testutil
