// The client on WinHTTP, in its asynchronous mode: each request is an
// exchange of one or more hops (one per redirect followed, or a second try
// on a new connection), each hop one WinHTTP request handle whose status
// callbacks drive it. The decisions come from policy.h.
//
// How WinHTTP is used, and why:
// - One session per proxy choice (a direct one, and one per proxy
//   "host:port"), chosen per hop by the policy: a proxy set on a request
//   is not honoured everywhere, and a session of the system's default
//   proxy would bring in proxy rules other than ours.
// - WinHTTP's own redirects are off; the exchange follows them.
// - Every exchange has its own deadline on the client's timer thread:
//   WinHTTP does not bound the wait for an answer's head everywhere. On a
//   deadline or an abort the exchange reports at once and closes its
//   request handle, whose callbacks may still come until the handle's
//   closing is reported: a hop's context lives until then.
// - gzip is asked for and decoded here, with zlib, on every system: the
//   body limits judge the decoded bytes against the bytes read, which
//   WinHTTP's own decoding would hide, and not every WinHTTP decodes.
// - WinHTTP may complete an operation inside the call that starts it,
//   calling back on the same thread. Every call on a request handle is
//   therefore made by the exchange's driver loop (`drive`), one at a time,
//   without holding the exchange's lock; a callback only records what
//   comes next. Closing a handle goes through the same loop, so that a
//   handle is never used after it was closed.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpc/http_client.h"
#include "httpc/policy.h"
#include "httpc/winhttp_support.h"

#ifndef QUZEL_CLI_VERSION
#error "QUZEL_CLI_VERSION must be defined by the build"
#endif

namespace quzel::http {

// WinHTTP needs no set-up for the process.
void globalInit() {}

namespace {

using winhttp::steadyClock;

constexpr wchar_t kUserAgent[] = L"quzel/" QUZEL_CLI_VERSION;
// The body of a redirect is read and dropped, so that its connection serves
// the next hop; a longer one ends that hop early.
constexpr std::size_t kRedirectBodyLimit = 2048;
// After a sink has stopped taking the body, the rest of it is still read
// (and dropped) for this long: a stream that ends right after its answer
// keeps its connection for the next request.
constexpr std::chrono::milliseconds kDrainGrace{10};
// The most one read asks for.
constexpr DWORD kMaxRead = 64 * 1024;
constexpr std::string_view kAbortedCause = "the exchange was aborted";

void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

struct exchange;

// What a client holds: its settings, sessions, exchanges and timer.
struct clientState {
  settings limits;
  policy::proxyChooser proxies = policy::proxyChooser::fromEnvironment();
  std::mutex sessionsMu;
  std::map<std::string, HINTERNET> sessions;  // by proxy; "" is direct
  std::mutex liveMu;
  std::unordered_map<std::uint64_t, std::shared_ptr<exchange>> live;
  std::uint64_t nextExchange = 1;  // guarded by liveMu
  // Last, so that it stops first: no deadline runs once the rest goes.
  winhttp::timerThread timer;

  ~clientState() {
    for (auto& [proxy, s] : sessions) WinHttpCloseHandle(s);
  }

  // The session for hops through `proxy` (empty: direct), opened on first
  // use; null when it cannot be opened.
  HINTERNET session(const std::string& proxy) {
    std::lock_guard lock(sessionsMu);
    auto it = sessions.find(proxy);
    if (it != sessions.end()) return it->second;
    HINTERNET s = nullptr;
    if (proxy.empty()) {
      s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    } else {
      std::wstring name = winhttp::widen(winhttp::proxyHostPort(proxy));
      s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (s == nullptr) return nullptr;
    if (WinHttpSetStatusCallback(s, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      WinHttpCloseHandle(s);
      return nullptr;
    }
    sessions.emplace(proxy, s);
    return s;
  }
};

// What one request handle's callbacks find: its exchange and which hop of
// it the handle carries. Freed when WinHTTP reports the handle closing.
struct hopContext {
  std::shared_ptr<exchange> x;
  std::uint64_t serial = 0;
  HINTERNET connect = nullptr;
  std::string body;  // the request's body, kept until the handle is gone
  std::wstring headers;
  std::vector<char> buffer;  // what reads fill
};

// The next call the driver makes on the hop's request handle.
enum class step { none, open, send, receive, head, query, read };

// A final head as WinHTTP gives it.
struct headInfo {
  bool ok = false;
  DWORD error = 0;
  std::string raw;
};

struct exchange : std::enable_shared_from_this<exchange> {
  using completion = client::completion;
  exchange(clientState& o, responseSink& s, completion d) : owner(o), sink(s), done(std::move(d)) {}

  // Set once at the start:
  clientState& owner;  // used only until the exchange has finished
  responseSink& sink;
  std::string method;  // as the caller gave it, for failure texts
  std::uint64_t number = 0;
  steadyClock::time_point started = steadyClock::now();

  std::mutex mu;  // guards everything below
  completion done;
  std::optional<result> pending;  // the result, until `done` gets it
  bool finished = false;
  policy::hop hop;
  policy::target target;
  int redirects = 0;
  bool retried = false;  // this hop went out again on a new connection

  // The hop in flight.
  std::uint64_t serial = 0;
  HINTERNET request = nullptr;
  hopContext* current = nullptr;  // valid while `request` is open
  step next = step::none;
  bool driving = false;
  bool closeWanted = false;
  std::chrono::milliseconds hopLimit{0};
  bool connected = false;  // to the server (or a kept connection reused)
  bool fresh = false;      // on a connection made for this hop
  DWORD readSize = 0;
  policy::headReader head;
  int status = 0;
  bool redirecting = false;
  std::string location;
  std::size_t redirectBytes = 0;
  bool headDone = false;
  bool draining = false;  // the rest of the body is read and dropped
  bool lastRead = false;  // nothing more is available: a read to confirm
  std::optional<std::uint64_t> contentLength;
  std::unique_ptr<winhttp::decoder> decoding;
  std::size_t encoded = 0;
  std::size_t decoded = 0;

  // ---- Ending (under mu) ----

  void finish(result r) {
    if (finished) return;
    finished = true;
    {
      std::lock_guard lock(owner.liveMu);
      owner.live.erase(number);
    }
    pending = std::move(r);
    closeWanted = true;
  }

  void fail(failure f) { finish(result{std::move(f), 0}); }

  void failSending(std::string_view cause) {
    fail(policy::sendFailure(method, hop.url, cause));
  }

  // Runs `done` when the exchange has finished and it has not run yet.
  // Called without mu held.
  void runPending() {
    std::optional<result> r;
    completion d;
    {
      std::lock_guard lock(mu);
      if (!pending) return;
      r = std::move(pending);
      pending.reset();
      d = std::move(done);
    }
    if (d) d(std::move(*r));
  }

  // ---- Hops (under mu) ----

  // Sets the current hop up to go out, or ends the exchange when it may not.
  void startHop() {
    if (!policy::spoken(target.scheme)) {
      failSending(policy::unsupportedSchemeCause(target.scheme));
      return;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - started);
    if (elapsed >= owner.limits.limit) {
      failure f = policy::sendFailure(method, hop.url, policy::timeLimitCause(owner.limits.limit));
      f.timeout = true;
      fail(std::move(f));
      return;
    }
    hopLimit = owner.limits.limit - elapsed;
    closeWanted = request != nullptr;
    ++serial;
    connected = fresh = false;
    head = policy::headReader{};
    lastRead = false;
    status = 0;
    redirecting = headDone = draining = false;
    location.clear();
    redirectBytes = encoded = decoded = 0;
    contentLength.reset();
    decoding.reset();
    next = step::open;
    if (owner.limits.connectLimit < hopLimit) {
      std::weak_ptr<exchange> self = weak_from_this();
      std::uint64_t hopSerial = serial;
      owner.timer.schedule(steadyClock::now() + owner.limits.connectLimit, [self, hopSerial] {
        if (auto x = self.lock()) x->connectExpired(hopSerial);
      });
    }
  }

  void followRedirect() {
    std::string nextURL = winhttp::resolveReference(hop.url, location);
    if (redirects >= policy::maxRedirects) {
      fail(policy::sendFailure(method, nextURL, policy::redirectLimitCause()));
      return;
    }
    ++redirects;
    std::string reason;
    std::optional<policy::target> t = policy::readTarget(nextURL, reason);
    if (!t) {
      fail(policy::sendFailure(method, nextURL, reason));
      return;
    }
    target = std::move(*t);
    policy::followRedirect(hop, status, std::move(nextURL));
    retried = false;
    startHop();
  }

  // ---- What the callbacks report (under mu, for the hop in flight) ----

  void onError(DWORD code) {
    if (finished) return;
    if (redirecting) {
      followRedirect();
      return;
    }
    if (draining) {
      finish(result{std::nullopt, status});
      return;
    }
    // A kept connection that the server closed meanwhile: once more, on a
    // new connection.
    if (!headDone && !fresh && !retried && winhttp::isStaleConnectionError(code)) {
      retried = true;
      startHop();
      return;
    }
    winhttp::errorContext e;
    e.code = code;
    e.connected = connected;
    e.headDone = headDone;
    e.host = target.host;
    e.hopLimit = hopLimit;
    e.limit = owner.limits.limit;
    e.connectLimit = owner.limits.connectLimit;
    failure f = winhttp::classify(e);
    if (!f.readingBody) f.text = policy::sendFailure(method, hop.url, f.text).text;
    fail(std::move(f));
  }

  void onHead(const headInfo& h) {
    if (finished) return;
    if (!h.ok) {
      onError(h.error);
      return;
    }
    std::string_view raw = h.raw;
    std::string_view contentEncoding;
    bool chunked = false;
    policy::headReader::step last = policy::headReader::step::more;
    bool atStart = true;
    while (!raw.empty() && last == policy::headReader::step::more) {
      std::size_t eol = raw.find('\n');
      std::string_view line = raw.substr(0, eol);
      raw = eol == std::string_view::npos ? std::string_view{} : raw.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      last = head.take(line);
      if (std::exchange(atStart, false)) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (policy::sameName(name, "Location") && location.empty()) {
        location = value;
      } else if (policy::sameName(name, "Content-Encoding")) {
        contentEncoding = value;
      } else if (policy::sameName(name, "Transfer-Encoding")) {
        chunked = true;
      } else if (policy::sameName(name, "Content-Length") && !value.empty() &&
                 std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 value.size() < 19) {
        contentLength = std::stoull(std::string(value));
      }
    }
    if (last == policy::headReader::step::more) last = head.take("");
    status = head.status();
    if (last == policy::headReader::step::redirect) {
      redirecting = true;
      next = step::query;
      return;
    }
    if (chunked) contentLength.reset();
    if (contentLength && *contentLength > owner.limits.maxBodyBytes) {
      failSending(policy::bodyLimitCause(policy::bodyLimit::tooLarge, owner.limits.maxBodyBytes));
      return;
    }
    headDone = true;
    if (sink.onHead(status, head.contentType()) == bodyAction::discard) {
      // An empty body is read to its end, which keeps the connection.
      if (!head.emptyBody()) {
        finish(result{std::nullopt, status});
        return;
      }
      draining = true;
      next = step::query;
      return;
    }
    bool unknown = false;
    decoding = winhttp::decoder::forEncoding(contentEncoding, unknown);
    if (unknown) {
      fail(failure{.readingBody = true,
                   .text = "unrecognized content encoding type: " + std::string(contentEncoding)});
      return;
    }
    next = step::query;
  }

  void onAvailable(DWORD n) {
    if (finished) return;
    // At the end a read still follows, which finds nothing: WinHTTP hands
    // the connection back for reuse once a read has reached the end.
    // Should that read wait after all (WinHTTP's idea of the body's length
    // is not ours), the body ends without it a moment later.
    if (n == 0 && !lastRead) scheduleGrace();
    lastRead = n == 0;
    readSize = std::max<DWORD>(1, std::min(n, kMaxRead));
    next = step::read;
  }

  void onRead(const char* data, DWORD n) {
    if (finished) return;
    if (n == 0) {
      endOfBody();
      return;
    }
    takePiece(std::string_view(data, n));
    if (!finished && next == step::none && request != nullptr && !closeWanted) next = step::query;
  }

  void takePiece(std::string_view piece) {
    if (redirecting) {
      redirectBytes += piece.size();
      if (redirectBytes > kRedirectBodyLimit) followRedirect();
      return;
    }
    if (draining) return;
    encoded += piece.size();
    auto deliver = [this](std::string_view out) {
      decoded += out.size();
      policy::bodyLimit cut = policy::judgeBody(decoded, encoded, owner.limits.maxBodyBytes);
      if (cut != policy::bodyLimit::none) {
        fail(failure{.readingBody = true,
                     .text = policy::bodyLimitCause(cut, owner.limits.maxBodyBytes)});
        return false;
      }
      if (!sink.onBody(out)) {
        startDrain();
        return false;
      }
      return true;
    };
    if (!decoding) {
      deliver(piece);
      return;
    }
    std::string error;
    if (!decoding->decode(piece, deliver, error))
      fail(failure{.readingBody = true, .text = std::move(error)});
  }

  // The sink has what it needs: the rest is read for a moment, then cut.
  void startDrain() {
    draining = true;
    scheduleGrace();
  }

  void scheduleGrace() {
    std::weak_ptr<exchange> self = weak_from_this();
    std::uint64_t hopSerial = serial;
    owner.timer.schedule(steadyClock::now() + kDrainGrace, [self, hopSerial] {
      if (auto x = self.lock()) x->graceExpired(hopSerial);
    });
  }

  void endOfBody() {
    if (redirecting) {
      followRedirect();
      return;
    }
    if (!draining && contentLength && encoded < *contentLength && method != "HEAD" &&
        status != 204 && status != 304) {
      fail(failure{.readingBody = true, .text = "unexpected EOF"});
      return;
    }
    finish(result{std::nullopt, status});
  }

  // ---- Timers and aborts (any thread) ----

  void expired() {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      failure f;
      f.timeout = true;
      f.readingBody = headDone;
      f.text = policy::timeLimitCause(owner.limits.limit);
      if (!headDone) f.text = policy::sendFailure(method, hop.url, f.text).text;
      fail(std::move(f));
    }
    drive();
  }

  void connectExpired(std::uint64_t hopSerial) {
    {
      std::lock_guard lock(mu);
      if (finished || serial != hopSerial || connected) return;
      failure f;
      f.connecting = true;
      f.text = policy::sendFailure(method, hop.url,
                                   "connection attempt timed out after " +
                                       std::to_string(owner.limits.connectLimit.count()) + " ms")
                   .text;
      fail(std::move(f));
    }
    drive();
  }

  // The rest of a body that the sink stopped has had its moment, or the
  // read after the body's end did not come back at once.
  void graceExpired(std::uint64_t hopSerial) {
    {
      std::lock_guard lock(mu);
      if (finished || serial != hopSerial) return;
      if (draining) {
        finish(result{std::nullopt, status});
      } else if (lastRead) {
        // What the read in flight brings no longer counts.
        closeWanted = request != nullptr;
        ++serial;
        endOfBody();
      } else {
        return;
      }
    }
    drive();
  }

  void abort() {
    {
      std::lock_guard lock(mu);
      failSending(kAbortedCause);
    }
    drive();
  }

  // ---- The driver ----

  // Makes the calls that are due on the hop's request handle, one at a
  // time, until one is under way in WinHTTP; then runs `done` if the
  // exchange has finished. Any thread; a call while another thread drives
  // leaves the work to that one.
  void drive() {
    std::shared_ptr<exchange> keep = shared_from_this();
    std::unique_lock lock(mu);
    if (driving) return;
    driving = true;
    for (;;) {
      if (closeWanted) {
        closeWanted = false;
        HINTERNET h = std::exchange(request, nullptr);
        current = nullptr;
        if (h != nullptr) {
          lock.unlock();
          WinHttpCloseHandle(h);
          lock.lock();
        }
        continue;
      }
      if (finished || next == step::none) break;
      step s = std::exchange(next, step::none);
      if (s == step::open) {
        open(lock);
        continue;
      }
      if (request == nullptr) break;
      HINTERNET h = request;
      hopContext* ctx = current;
      DWORD size = readSize;
      lock.unlock();
      BOOL ok = TRUE;
      headInfo info;
      switch (s) {
        case step::send:
          ok = WinHttpSendRequest(h, ctx->headers.c_str(), static_cast<DWORD>(ctx->headers.size()),
                                  ctx->body.empty() ? WINHTTP_NO_REQUEST_DATA : ctx->body.data(),
                                  static_cast<DWORD>(ctx->body.size()),
                                  static_cast<DWORD>(ctx->body.size()),
                                  reinterpret_cast<DWORD_PTR>(ctx));
          break;
        case step::receive:
          ok = WinHttpReceiveResponse(h, nullptr);
          break;
        case step::head:
          info = readHead(h);
          break;
        case step::query:
          ok = WinHttpQueryDataAvailable(h, nullptr);
          break;
        case step::read:
          if (ctx->buffer.size() < size) ctx->buffer.resize(size);
          ok = WinHttpReadData(h, ctx->buffer.data(), size, nullptr);
          break;
        default:
          break;
      }
      DWORD error = ok ? 0 : GetLastError();
      lock.lock();
      if (s == step::head)
        onHead(info);
      else if (!ok && ctx->serial == serial)
        onError(error);
    }
    driving = false;
    lock.unlock();
    runPending();
  }

  static headInfo readHead(HINTERNET h) {
    headInfo info;
    DWORD bytes = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
      info.error = GetLastError();
      return info;
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             text.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
      info.error = GetLastError();
      return info;
    }
    text.resize(bytes / sizeof(wchar_t));
    info.raw = winhttp::narrow(text);
    info.ok = true;
    return info;
  }

  // Opens the request handle of the hop in flight (mu held on entry and
  // exit, released meanwhile).
  void open(std::unique_lock<std::mutex>& lock) {
    const std::string proxy = owner.proxies.proxyFor(target);
    const std::uint64_t hopSerial = serial;
    const bool secure = target.scheme == "https";
    const std::wstring host = winhttp::widen(target.host);
    const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoul(target.port));
    const std::wstring verb = winhttp::widen(hop.method);
    const std::wstring path = winhttp::widen(winhttp::requestTarget(hop.url));
    auto ctx = std::make_unique<hopContext>();
    ctx->x = shared_from_this();
    ctx->serial = hopSerial;
    if (hop.hasBody) ctx->body = hop.body;
    ctx->headers = requestHeaders();
    const auto left = hopLimit;
    const auto connectLimit = owner.limits.connectLimit;
    lock.unlock();

    HINTERNET handle = nullptr;
    DWORD error = 0;
    if (HINTERNET s = owner.session(proxy); s == nullptr) {
      error = GetLastError();
    } else if (ctx->connect = WinHttpConnect(s, host.c_str(), port, 0); ctx->connect == nullptr) {
      error = GetLastError();
    } else {
      DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                    (secure ? WINHTTP_FLAG_SECURE : 0);
      handle = WinHttpOpenRequest(ctx->connect, verb.c_str(), path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
      if (handle == nullptr) error = GetLastError();
    }
    if (handle != nullptr) {
      DWORD off = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      off = WINHTTP_DISABLE_COOKIES;
      WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      // The exchange's own timers bound the request; WinHTTP's limits only
      // back them up, a little later.
      auto clamp = [](std::chrono::milliseconds ms) {
        return static_cast<int>(std::min<long long>(ms.count(), 0x7fffffff));
      };
      WinHttpSetTimeouts(handle, 0, clamp(connectLimit + std::chrono::seconds(1)),
                         clamp(left + std::chrono::seconds(1)),
                         clamp(left + std::chrono::seconds(1)));
      DWORD_PTR value = reinterpret_cast<DWORD_PTR>(ctx.get());
      if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
        error = GetLastError();
        WinHttpCloseHandle(handle);
        handle = nullptr;
      }
    }
    if (handle == nullptr) {
      if (ctx->connect != nullptr) WinHttpCloseHandle(ctx->connect);
      lock.lock();
      if (serial == hopSerial && !finished)
        failSending("cannot create a request (error " + std::to_string(error) + ")");
      return;
    }
    lock.lock();
    // From here the context belongs to the handle: freed on its closing.
    request = handle;
    current = ctx.release();
    if (finished || serial != hopSerial) {
      closeWanted = true;
      return;
    }
    next = step::send;
  }

  std::wstring requestHeaders() const {
    std::string out;
    bool acceptEncoding = false;
    for (const header& h : hop.headers) {
      acceptEncoding = acceptEncoding || policy::sameName(h.name, "Accept-Encoding");
      out += h.name;
      out += ": ";
      out += h.value;
      out += "\r\n";
    }
    if (!acceptEncoding) out += "Accept-Encoding: gzip\r\n";
    // WinHTTP gives a POST its length itself; other methods with a body
    // get it here.
    if (hop.hasBody && hop.method != "POST")
      out += "Content-Length: " + std::to_string(hop.body.size()) + "\r\n";
    return winhttp::widen(out);
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ctx = reinterpret_cast<hopContext*>(context);
  if (ctx == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    if (ctx->connect != nullptr) WinHttpCloseHandle(ctx->connect);
    delete ctx;
    return;
  }
  std::shared_ptr<exchange> x = ctx->x;
  {
    std::lock_guard lock(x->mu);
    if (x->finished || ctx->serial != x->serial) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        x->connected = x->fresh = true;
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        x->connected = true;
        x->next = step::receive;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->next = step::head;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x->onAvailable(length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->onRead(static_cast<const char*>(info), length);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->onError(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
        break;
      default:
        return;
    }
  }
  x->drive();
}

}  // namespace

struct client::impl : clientState {};

client::client(std::chrono::milliseconds limit, std::chrono::milliseconds connectLimit)
    : client(settings{limit, connectLimit}) {}

client::client(const settings& s) : impl_(std::make_unique<impl>()) { impl_->limits = s; }

client::~client() = default;

std::uint64_t client::start(const request& req, responseSink& sink, completion done) {
  auto x = std::make_shared<exchange>(*impl_, sink, std::move(done));
  x->method = std::string(req.method);
  x->hop.method = x->method;
  x->hop.url = std::string(req.url);
  x->hop.body = req.body;
  x->hop.hasBody = req.hasBody;
  x->hop.headers.assign(req.headers.begin(), req.headers.end());

  std::string reason;
  std::optional<policy::target> t = policy::readTarget(x->hop.url, reason);
  if (!t) {
    completion d = std::move(x->done);
    d(result{policy::parseFailure(x->hop.url, reason), 0});
    return 0;
  }
  x->target = std::move(*t);
  std::uint64_t number;
  {
    std::lock_guard lock(impl_->liveMu);
    number = x->number = impl_->nextExchange++;
    impl_->live.emplace(number, x);
  }
  std::weak_ptr<exchange> self = x;
  bool timed = impl_->timer.schedule(x->started + impl_->limits.limit, [self] {
    if (auto e = self.lock()) e->expired();
  });
  {
    std::lock_guard lock(x->mu);
    if (timed)
      x->startHop();
    else
      x->failSending("cannot start the exchange's timer");
  }
  // The exchange may have ended by the time this returns.
  x->drive();
  return number;
}

void client::abort(std::uint64_t number) {
  std::shared_ptr<exchange> x;
  {
    std::lock_guard lock(impl_->liveMu);
    auto it = impl_->live.find(number);
    if (it == impl_->live.end()) return;
    x = it->second;
  }
  x->abort();
}

}  // namespace quzel::http
