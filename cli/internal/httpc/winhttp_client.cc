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
#include <utility>

#include "httpc/http_client.h"
#include "httpc/winhttp_exchange.h"
#include "platform/platform.h"
#include "version/version.h"

namespace quzel::http {

// WinHTTP needs no set-up for the process; the allocator is the system's.
void globalInit() { platform::tuneAllocator(); }

namespace winhttp {
namespace {

constexpr wchar_t kUserAgent[] = L"quzel/" QUZEL_CLI_VERSION;

}  // namespace

clientState::~clientState() {
  for (auto& [proxy, s] : sessions) WinHttpCloseHandle(s);
}

HINTERNET clientState::session(const std::string& proxy) {
  std::lock_guard lock(sessionsMu);
  auto it = sessions.find(proxy);
  if (it != sessions.end()) return it->second;
  HINTERNET s = nullptr;
  if (proxy.empty()) {
    s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  } else {
    std::wstring name = widen(proxyHostPort(proxy));
    s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (s == nullptr) return nullptr;
  // HTTP/2 where an https server offers it and the system has it (Windows
  // 10 1607 on); elsewhere the option is refused and HTTP/1.1 spoken.
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  if (WinHttpSetStatusCallback(s, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    WinHttpCloseHandle(s);
    return nullptr;
  }
  sessions.emplace(proxy, s);
  return s;
}

// Makes the calls that are due on the hop's request handle, one at a
// time, until one is under way in WinHTTP; then runs `done` if the
// exchange has finished. Any thread; a call while another thread drives
// leaves the work to that one.
void exchange::drive() {
  std::shared_ptr<exchange> keep = shared_from_this();
  std::unique_lock lock(mu);
  if (driving) {
    // The driver may be inside a WinHTTP call that takes its time: an
    // exchange that has finished reports now rather than after that call,
    // unless the driver is opening a handle, which uses the client.
    const bool report = !opening;
    lock.unlock();
    if (report) runPending();
    return;
  }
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
    if (ctx->serial != serial) continue;  // a later hop has begun meanwhile
    if (s == step::head)
      onHead(info);
    else if (!ok)
      onError(error);
  }
  driving = false;
  lock.unlock();
  runPending();
}

headInfo exchange::readHead(HINTERNET h) {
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
  info.raw = narrow(text);
  info.ok = true;
  return info;
}

// Opens the request handle of the hop in flight (mu held on entry and
// exit, released meanwhile).
void exchange::open(std::unique_lock<std::mutex>& lock) {
  const std::string proxy = owner.proxies.proxyFor(target);
  const std::uint64_t hopSerial = serial;
  const bool secure = target.scheme == "https";
  const std::wstring host = widen(target.host);
  const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoul(target.port));
  const std::wstring verb = widen(hop.method);
  const std::wstring path = widen(requestTarget(hop.url));
  auto ctx = std::make_unique<hopContext>();
  ctx->x = shared_from_this();
  ctx->serial = hopSerial;
  if (hop.hasBody) ctx->body = hop.body;
  ctx->headers = requestHeaders();
  const auto left = hopLimit;
  const auto connectLimit = owner.limits.connectLimit;
  opening = true;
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
    opening = false;
    if (serial == hopSerial && !finished)
      failSending("cannot create a request (error " + std::to_string(error) + ")");
    return;
  }
  lock.lock();
  opening = false;
  // From here the context belongs to the handle: freed on its closing.
  request = handle;
  current = ctx.release();
  if (finished || serial != hopSerial) {
    closeWanted = true;
    return;
  }
  next = step::send;
}

std::wstring exchange::requestHeaders() const {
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
  return widen(out);
}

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

}  // namespace winhttp

using transfer = winhttp::exchange;

struct client::impl : winhttp::clientState {};

client::client(std::chrono::milliseconds limit, std::chrono::milliseconds connectLimit)
    : client(settings{limit, connectLimit}) {}

client::client(const settings& s) : impl_(std::make_unique<impl>()) { impl_->limits = s; }

client::~client() = default;

namespace {

std::uint64_t begin(winhttp::clientState& owner, std::shared_ptr<transfer> x, const request& req);

}  // namespace

std::uint64_t client::start(std::unique_ptr<http::exchange> owned) {
  auto x = std::make_shared<transfer>(*impl_, *owned, nullptr);
  const request& req = owned->req;
  x->owned = std::move(owned);
  return begin(*impl_, std::move(x), req);
}

std::uint64_t client::start(const request& req, responseSink& sink, completion done) {
  return begin(*impl_, std::make_shared<transfer>(*impl_, sink, std::move(done)), req);
}

namespace {

std::uint64_t begin(winhttp::clientState& owner, std::shared_ptr<transfer> x, const request& req) {
  if (std::optional<failure> f = policy::refusedHead(req)) {
    x->pending = result{std::move(*f), 0};
    x->runPending();
    return 0;
  }
  x->method = std::string(req.method);
  x->hop = policy::firstHop(req);

  std::string reason;
  std::optional<policy::target> t = policy::readTarget(x->hop.url, reason);
  if (!t) {
    x->pending = result{policy::parseFailure(x->hop.url, reason), 0};
    x->runPending();
    return 0;
  }
  x->target = std::move(*t);
  std::uint64_t number;
  {
    std::lock_guard lock(owner.liveMu);
    number = x->number = owner.nextExchange++;
    owner.live.emplace(number, x);
  }
  x->sink.onStart(number);
  std::weak_ptr<transfer> self = x;
  bool timed = owner.timer.schedule(x->started + owner.limits.limit, [self] {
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

}  // namespace

void client::abort(std::uint64_t number) {
  std::shared_ptr<transfer> x;
  {
    std::lock_guard lock(impl_->liveMu);
    auto it = impl_->live.find(number);
    if (it == impl_->live.end()) return;
    x = it->second;
  }
  x->abort();
}

void client::resume(std::uint64_t number) {
  std::shared_ptr<transfer> x;
  {
    std::lock_guard lock(impl_->liveMu);
    auto it = impl_->live.find(number);
    if (it == impl_->live.end()) return;
    x = it->second;
  }
  std::weak_ptr<transfer> self = x;
  impl_->timer.schedule(winhttp::steadyClock::now(), [self] {
    if (auto e = self.lock()) e->resumeBody();
  });
}

// WinHTTP carries the requests on its own threads, which cannot watch a
// descriptor of ours: the caller reads its input itself.
bool client::serveInput(int, inputReader) { return false; }

void client::resumeInput() {}

}  // namespace quzel::http
