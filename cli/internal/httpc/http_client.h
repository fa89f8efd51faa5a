// The relay's HTTP client. Its rules live in policy.h; requests are carried
// by libcurl on Linux and other POSIX systems (curl_*.cc and transfer_loop*,
// the only files that include <curl/curl.h>), and by WinHTTP on Windows
// (winhttp_*.cc).
//
// One `client` per purpose (forwarding, configuration, teardown), each created
// once and shared by any number of threads. Every request:
// - has an overall limit covering connecting, redirects, waiting and reading
//   the whole body; a single connection attempt gives up after its own limit
//   (30 s unless a test sets another), which also bounds its TLS handshake;
// - speaks only http and https, for the request and for every redirect;
// - follows at most 10 redirects (on 301, 302 and 303 a POST or DELETE
//   becomes a GET without body; 307 and 308 repeat the request as it was);
//   asks for gzip and decodes it, bounding what a body may decode to (see
//   `settings`); uses HTTP/2 when an https server offers it;
//   verifies certificates against the system's roots; keeps no cookies;
// - takes its proxy from HTTP_PROXY (else http_proxy) for http URLs and
//   HTTPS_PROXY (else https_proxy) for https URLs, honours NO_PROXY (else
//   no_proxy), and never proxies loopback hosts (localhost, 127.0.0.0/8, ::1);
// - sends the header names exactly as given, a User-Agent of "quzel/" and the
//   version, and no "Expect: 100-continue"; no "Accept" and no
//   "Content-Type" unless the caller sets them; refuses, before anything is
//   sent, a request whose method or header name or value holds a carriage
//   return, a line feed or a NUL (`failureKind::badHeader`);
// - runs all its transfers on one thread of its own, so a request in flight
//   costs its connection and no more; a transfer that decodes much is paused
//   between turns of that thread, so it holds up no other (on Windows,
//   WinHTTP's own threads carry the requests: the calls for one request
//   come one at a time, those of different requests possibly at once);
// - lets a sink pause its transfer (`bodyStep::pause`): nothing more is read
//   from that connection, so the server's own flow control holds the rest,
//   until the caller resumes it;
// - reuses idle keep-alive connections across threads; a request that meets
//   a kept connection which the server has meanwhile closed goes out again
//   on a new one.
//
// `globalInit` must have run before the first client is used.
#pragma once

#include "httpc/global_init.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quzel::http {

/// What kind of failure ended a request, decided here from the system's and
/// the transport's own error codes, so that callers need none of them.
enum class failureKind {
  /// None of those below: an answer that breaks off or breaks the rules, a
  /// body too large, a refused certificate, no socket to be had.
  other,
  /// The request could not be built because its URL does not parse.
  badURL,
  /// The host name did not resolve.
  nameResolution,
  /// No connection could be made for another reason than the two below:
  /// the host or network is unreachable, say.
  connecting,
  /// The connection was refused: nothing listens on that port.
  refused,
  /// The connection attempt ran out of its own limit. (The overall limit
  /// expiring while connecting is `timeout`.)
  connectTimeout,
  /// The other end reset or aborted the connection, before the answer or
  /// in its body.
  reset,
  /// The overall limit of the request expired (wherever it struck).
  timeout,
  /// The request was refused before anything was sent because its method
  /// or a header name or value holds a carriage return, a line feed or a
  /// NUL: such a byte would end a line of the request's head (or cut it)
  /// and let what follows stand as a header of its own.
  badHeader,
};

/// Why a request failed.
struct failure {
  failureKind kind = failureKind::other;
  /// Arose while the body of the final response was being read, after its
  /// head had arrived.
  bool readingBody = false;
  /// The description: "parse \"URL\": reason" for a URL that does not parse;
  /// the method in title case, the URL in quotes and the cause for a failure
  /// of sending (for example "Post \"http://127.0.0.1:1/mcp\": connection
  /// refused", or "Post \"file:///x\": unsupported protocol scheme
  /// \"file\""; after redirects the URL is the one last tried); the cause
  /// alone for a failure while reading the body. A password in the URL is
  /// shown as "***". A refused header is named in the text when its name
  /// is sound ("Post \"URL\": header \"Mcp-Method\" refused: its value
  /// holds a carriage return, line feed or NUL"); its value never is.
  std::string text;
};

struct header {
  std::string_view name;
  std::string_view value;
};

struct request {
  std::string_view method;  // "GET", "POST", "DELETE"
  std::string_view url;
  std::span<const header> headers;
  /// Sent with its length when `hasBody` (an empty body too).
  std::string_view body;
  bool hasBody = false;
};

/// What to do with the body of the final response.
enum class bodyAction { read, discard };

/// What a sink did with a piece of the body.
enum class bodyStep {
  /// Taken; the next piece may come.
  more,
  /// Taken, and the sink wants no more: the request then ends without a
  /// failure. (What follows within a few milliseconds is still read and
  /// dropped, so that a body that ends right there keeps its connection.)
  stop,
  /// Not taken: the transfer holds the piece and reads nothing more until
  /// `client::resume` names the exchange, then offers the same piece again.
  /// The request's overall limit still runs meanwhile.
  pause,
};

/// Receives the final response of a request (after redirects). Its calls
/// come on the client's own transfer thread, which serves every request of
/// the client: they must be quick and must not use the client.
class responseSink {
 public:
  virtual ~responseSink() = default;
  /// Called first, before `start` sends anything, with the number of the
  /// exchange (the one `abort` and `resume` take), on the thread that calls
  /// `start`. Not called for a request that cannot go out at all.
  virtual void onStart(std::uint64_t exchange) { (void)exchange; }
  /// Called once, when the head of the final response has arrived: not for
  /// interim (1xx) answers nor for redirects that are followed. Also called
  /// when the body is empty. `contentType` is the first "Content-Type" value
  /// of that head, trimmed, empty when missing. Returning `discard` closes
  /// the body unread and ends the request without a failure.
  virtual bodyAction onHead(int status, std::string_view contentType) = 0;
  /// Called after `onHead` chose `read` and before the first piece, when
  /// the head announced the body's length (its Content-Length, which a
  /// compressed body exceeds once decoded): a hint for making room, so that
  /// a large body need not be moved as it grows. Nothing is owed to it.
  virtual void onLength(std::size_t bytes) { (void)bytes; }
  /// Called with successive pieces of the decoded body; see `bodyStep`.
  virtual bodyStep onBody(std::string_view piece) = 0;
};

/// The result of `send`: absent failure means the exchange completed (or was
/// ended by the sink), and `status` holds the final status code. A failure
/// after the head reached the sink has `readingBody` set.
struct result {
  std::optional<failure> fail;
  int status = 0;
};

/// One request together with the receiver of its response, as one object:
/// the client owns it from `start` until it hands it back to `finish`, the
/// one place where its exchange ends. `req`'s views may point into the
/// object itself, which never moves while the client holds it.
class exchange : public responseSink {
 public:
  request req;
  /// Called once and last with the object itself and the result, on the
  /// client's transfer thread (or on the thread that called `start`, before
  /// `start` returns, when the request cannot go out at all). It may start
  /// `self` again, hand it on, or let it go. It must not wait on the client.
  virtual void finish(std::unique_ptr<exchange> self, result r) = 0;
};

/// What the reader of an input descriptor wants after its turn (see
/// `client::serveInput`).
enum class inputStep {
  /// To be called again when the descriptor can be read.
  watch,
  /// The descriptor is not watched until `client::resumeInput`.
  hold,
  /// The input has ended: the reader is not called again.
  done,
};

/// Reads an input descriptor on a client's transfer thread; `readable`
/// tells whether the descriptor can be read once without blocking (false
/// for the turn that `client::resumeInput` asked for, where it must not
/// be read).
using inputReader = std::function<inputStep(bool readable)>;

/// A whole response read into memory, for callers that need no streaming.
struct response {
  int status = 0;
  std::string contentType;
  std::string body;
};

/// What one response body may decode to unless a client is given another
/// bound: far above any answer the relay expects (answers of 100 MB pass).
inline constexpr std::size_t defaultMaxBodyBytes = std::size_t{256} << 20;

/// How a client bounds each of its requests.
struct settings {
  /// The whole request: connecting, redirects, waiting and reading the body.
  std::chrono::milliseconds limit{0};
  /// One connection attempt (which includes its TLS handshake).
  std::chrono::milliseconds connectLimit = std::chrono::seconds(30);
  /// The bytes the final response's body may come to once decoded; a longer
  /// body fails the request ("response body too large"), and so does a head
  /// that announces one. A compressed body that expands more than 100-fold
  /// past its first 8 MiB fails too ("response body expands too much").
  std::size_t maxBodyBytes = defaultMaxBodyBytes;
  /// Requests carried at once (on HTTP/1.1 as many connections) while none
  /// is slow to end: a burst of requests takes its turns on that many
  /// connections, which spares the server the cost of a connection each,
  /// and the others wait, in order. While some wait and none of those
  /// carried has ended for `growAfter` (or, while a burst keeps the server
  /// busy, for twice what requests lately took, up to 250 ms), those
  /// carried are long calls and the bound grows by `running`, and by twice
  /// as much after each further such wait before one ends, so that no
  /// request waits long behind them; each
  /// request that ends while others wait takes it down by one again, to
  /// `running` at least, and to `running` once none is carried. (On
  /// Windows WinHTTP bounds its own connections.)
  std::size_t running = 64;
  std::chrono::milliseconds growAfter{5};
};

class client {
 public:
  /// `limit` bounds each whole request; `connectLimit` one connection
  /// attempt. Proxy settings are read from the environment here.
  explicit client(std::chrono::milliseconds limit,
                  std::chrono::milliseconds connectLimit = std::chrono::seconds(30));
  explicit client(const settings& s);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  /// Receives the result of a request started with `start`.
  using completion = std::function<void(result)>;

  /// Starts one request and returns at once; the final response goes to
  /// `sink` and then the result to `done`, both on the client's transfer
  /// thread (`done` on the calling thread, before `start` returns, when the
  /// request cannot go out at all). `done` is called exactly once and last;
  /// the request's header values and body, and `sink`, must live until
  /// then. `done` must not wait on this client. Safe to call from many
  /// threads at once. Gives the exchange's number for `abort`.
  std::uint64_t start(const request& req, responseSink& sink, completion done);

  /// The same for an exchange that owns itself: the client holds `x` until
  /// it gives it back to `x->finish`, which is then its `done`.
  std::uint64_t start(std::unique_ptr<exchange> x);

  /// Ends the exchange `exchange` soon, closing its connection, when it has
  /// not ended yet: its `done` then gets a failure. Any thread; a number
  /// whose exchange has ended is ignored.
  void abort(std::uint64_t exchange);

  /// Lets the exchange `exchange`, whose sink paused it, go on: its sink is
  /// offered the piece it did not take. Any thread (the sink's own calls
  /// come on the transfer thread as ever); returns at once. A number whose
  /// exchange has ended, or is not paused, is ignored.
  void resume(std::uint64_t exchange);

  /// Lets the client's transfer thread read `fd` too: `reader` is called
  /// there whenever `fd` can be read (or has ended), so that what comes in
  /// and the requests it starts share one thread, with no hand-over between
  /// threads on a request's way. Requests the reader starts go out when its
  /// turn ends. False, and `reader` is never called, when this client cannot
  /// do so (its transfers are not carried by a thread of its own, or `fd`
  /// cannot be watched, like a regular file under epoll) or already serves
  /// an input: the caller then reads on its own. `reader` must not wait on
  /// this client.
  bool serveInput(int fd, inputReader reader);

  /// Calls the input reader once more soon, on the transfer thread, with
  /// `readable` false; what it answers then holds. Any thread; ignored when
  /// no input is served or it has ended.
  void resumeInput();

  /// Performs one request, handing the final response to `sink`. Blocks until
  /// the exchange has ended. Safe to call from many threads at once, but not
  /// from within a `sink` or a `completion`. The request's views need only
  /// live for the call.
  result send(const request& req, responseSink& sink);

  /// Performs one request and reads the whole body into `out`; with
  /// `readBodyOnlyOn2xx`, a body whose status is outside 200..299 is closed
  /// unread.
  std::optional<failure> fetch(const request& req, response& out, bool readBodyOnlyOn2xx = false);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace quzel::http
