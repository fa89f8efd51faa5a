// The client on libcurl: each request is an exchange of one or more hops
// (one per redirect followed), each hop one libcurl transfer run by the
// client's transfer loop. The decisions come from policy.h.
#include <curl/curl.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "httpc/curl_handles.h"
#include "httpc/curl_hop.h"
#include "httpc/http_client.h"
#include "httpc/policy.h"
#include "httpc/transfer_loop.h"
#include "platform/platform.h"

namespace quzel::http {

void globalInit() {
  platform::tuneAllocator();
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct client::impl {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds connectLimit;
  std::size_t maxBody = defaultMaxBodyBytes;
  std::size_t running = 64;
  std::chrono::milliseconds growAfter{5};
  policy::proxyChooser proxies = policy::proxyChooser::fromEnvironment();
  std::mutex mu;
  std::vector<curl::easyHandle> idle;  // most recently used last
  std::string lastParsed;              // see curlParses
  std::once_flag started;
  std::unique_ptr<curl::transferLoop> transfers;
  struct exchange;
  struct ending;
  // The exchanges not yet ended, by number: their owner. An exchange is
  // taken out and freed here when it ends (see `end`), and found here by
  // `abort`.
  std::mutex liveMu;
  std::unordered_map<std::uint64_t, std::unique_ptr<exchange>> live;
  std::uint64_t nextExchange = 1;  // guarded by liveMu

  // Ends the exchange `x`, which is in `live`: takes it out, gives its
  // handle back (kept only when the ending is clean), frees it, and then
  // runs its completion.
  void end(exchange* x, ending e);
  // The same for an exchange that never went into `live`.
  void end(std::unique_ptr<exchange> x, ending e);
  // Sends `x`'s request `req`; see `client::start`.
  std::uint64_t begin(std::unique_ptr<exchange> x, const request& req);

  // The handles outlive the loop, whose multi handle may hold them.
  ~impl() { transfers.reset(); }

  // The transfer loop starts with the first request, so that a client may
  // be built before libcurl is initialised.
  curl::transferLoop* transferer() {
    std::call_once(
        started, [this] { transfers = std::make_unique<curl::transferLoop>(running, growAfter); });
    return transfers->running() ? transfers.get() : nullptr;
  }

  curl::easyHandle acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        curl::easyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return curl::easyHandle(curl_easy_init());
  }

  // Whether libcurl takes `url`. The forwarding client asks about the same
  // URL for every request: the last URL that passed is remembered, which
  // spares a parse of it each time.
  bool curlParses(const std::string& url, std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (url == lastParsed) return true;
    }
    if (!curl::curlParses(url, reason)) return false;
    std::lock_guard lock(mu);
    lastParsed = url;
    return true;
  }

  // A handle whose transfer failed is dropped, so that no state of the
  // failure (such as its errno) reaches a later request. As many are kept
  // as transfers run at once before the bound grows: a burst then sets up
  // no handle of its own.
  void release(curl::easyHandle h, bool clean) {
    if (!h || !clean) return;
    std::lock_guard lock(mu);
    if (idle.size() < running) idle.push_back(std::move(h));
  }
};

// A request may be aborted while it waits for a hop, or between hops.
constexpr std::string_view kAbortedCause = "the exchange was aborted";

client::client(std::chrono::milliseconds limit, std::chrono::milliseconds connectLimit)
    : client(settings{limit, connectLimit}) {}

client::client(const settings& s) : impl_(std::make_unique<impl>()) {
  impl_->limit = s.limit;
  impl_->connectLimit = s.connectLimit;
  impl_->maxBody = s.maxBodyBytes;
  impl_->running = s.running;
  impl_->growAfter = s.growAfter;
}

client::~client() = default;

// How an exchange ended: its result, and whether its handle may serve
// another request.
struct client::impl::ending {
  result r;
  bool clean = false;
};

// One request from start to end: its hops run on the transfer loop's
// thread, each started when the one before has ended. Owned by the client's
// `live` map; its steps give the ending, and the owner frees it.
struct client::impl::exchange {
  exchange(impl& o, responseSink& s, completion d) : owner(o), sink(s), done(std::move(d)) {}

  impl& owner;
  curl::transferLoop* transfers = nullptr;  // set once the request may go out
  responseSink& sink;
  completion done;
  // The caller's exchange when it owns itself (then `sink` is it); it gets
  // the result in place of `done`.
  std::unique_ptr<http::exchange> owned;
  curl::steadyClock::time_point started = curl::steadyClock::now();
  std::string method;  // as the caller gave it, for failure texts
  policy::hop hop;
  policy::target target;
  curl::easyHandle handle;
  int redirects = 0;
  std::chrono::milliseconds hopLimit{0};  // what was left of the limit at the hop's start
  curl::hopState state;
  curl::headerList headers;
  char errors[CURL_ERROR_SIZE] = "";
  std::uint64_t number = 0;     // under owner.liveMu from here on
  std::uint64_t hopSerial = 0;  // the hop in flight, 0 between hops
  bool aborted = false;

  static std::optional<ending> failed(failure f) { return ending{result{std::move(f), 0}, false}; }

  // Sends the current hop; the ending when it may not go out.
  std::optional<ending> beginHop() {
    if (!policy::spoken(target.scheme)) {
      return failed(
          policy::sendFailure(method, hop.url, policy::unsupportedSchemeCause(target.scheme)));
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(curl::steadyClock::now() - started);
    if (elapsed >= owner.limit) {
      failure f = policy::sendFailure(method, hop.url, policy::timeLimitCause(owner.limit));
      f.kind = failureKind::timeout;
      return failed(std::move(f));
    }
    hopLimit = owner.limit - elapsed;
    state = curl::hopState{};
    state.handle = handle.get();
    state.sink = &sink;
    state.ended = &hopEnded;
    state.owner = this;
    state.maxBody = owner.maxBody;
    curl::hopSettings settings{owner.proxies.proxyFor(target), hopLimit, owner.connectLimit,
                               owner.maxBody};
    curl::configureHop(handle.get(), hop, settings, state, headers, errors);
    {
      // Once submitted, the hop may end (and the exchange with it) on the
      // transfer thread at any moment: nothing here is touched after.
      std::lock_guard lock(owner.liveMu);
      if (!aborted) {
        hopSerial = transfers->submit(state);
        return std::nullopt;
      }
    }
    // Aborted before the hop went out: nothing was submitted.
    return failed(abortFailure());
  }

  // Whether an abort came while no hop was in flight.
  bool abortedBetweenHops() {
    std::lock_guard lock(owner.liveMu);
    hopSerial = 0;
    return aborted;
  }

  failure abortFailure() const { return policy::sendFailure(method, hop.url, kAbortedCause); }

  // The transfer loop's report that the hop has ended; the exchange goes on
  // with its next hop or is ended by its owner.
  static void hopEnded(void* self, CURLcode code) {
    auto* x = static_cast<exchange*>(self);
    if (std::optional<ending> e = x->afterHop(code)) x->owner.end(x, std::move(*e));
  }

  // The ending, or none when a redirect's hop went out.
  std::optional<ending> afterHop(CURLcode code) {
    if (abortedBetweenHops()) return failed(abortFailure());
    if (state.cut != policy::bodyLimit::none && !state.stopped) {
      failure f;
      f.readingBody = true;
      f.text = policy::bodyLimitCause(state.cut, owner.maxBody);
      return failed(std::move(f));
    }
    // Once the sink has stopped, whatever ends the drain ends the exchange.
    bool ended = code == CURLE_OK || state.stopped ||
                 (code == CURLE_WRITE_ERROR && (state.discarded || state.redirectCut));
    if (!ended) {
      failure f = curl::classify(code, handle.get(), state, errors, hopLimit, owner.limit,
                                 owner.connectLimit);
      if (!f.readingBody) f.text = policy::sendFailure(method, hop.url, f.text).text;
      return failed(std::move(f));
    }
    if (state.redirecting) return followRedirect();
    if (!state.headDone) {
      // Every answer has a head; should libcurl not have shown it, the sink
      // still learns the status before the request ends.
      long status = 0;
      char* type = nullptr;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &type);
      sink.onHead(static_cast<int>(status), type != nullptr ? type : "");
      return ending{result{std::nullopt, static_cast<int>(status)},
                    code == CURLE_OK || code == CURLE_WRITE_ERROR};
    }
    // A drain that a failure ended (a reset, say) drops its handle as any
    // failed transfer does.
    return ending{result{std::nullopt, state.head.status()},
                  code == CURLE_OK || code == CURLE_WRITE_ERROR};
  }

  // libcurl resolves the Location against the hop's URL; where it leads is
  // read and checked as the request's URL was.
  std::optional<ending> followRedirect() {
    char* next = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return failed(policy::sendFailure(method, hop.url, "redirect with an unusable Location"));
    }
    std::string nextURL(next);
    if (redirects >= policy::maxRedirects) {
      return failed(policy::sendFailure(method, nextURL, policy::redirectLimitCause()));
    }
    ++redirects;
    std::string reason;
    std::optional<policy::target> t = policy::readTarget(nextURL, reason);
    if (!t || (policy::spoken(t->scheme) && !owner.curlParses(nextURL, reason))) {
      return failed(policy::sendFailure(method, nextURL, reason));
    }
    target = std::move(*t);
    policy::followRedirect(hop, state.head.status(), std::move(nextURL));
    return beginHop();
  }
};

void client::impl::end(exchange* x, ending e) {
  std::unique_ptr<exchange> owned;
  {
    std::lock_guard lock(liveMu);
    auto it = live.find(x->number);
    owned = std::move(it->second);
    live.erase(it);
  }
  end(std::move(owned), std::move(e));
}

void client::impl::end(std::unique_ptr<exchange> x, ending e) {
  release(std::move(x->handle), e.clean);
  completion finished = std::move(x->done);
  std::unique_ptr<http::exchange> owned = std::move(x->owned);
  x.reset();
  if (owned) {
    http::exchange& handedBack = *owned;
    handedBack.finish(std::move(owned), std::move(e.r));
    return;
  }
  finished(std::move(e.r));
}

std::uint64_t client::start(std::unique_ptr<http::exchange> owned) {
  auto x = std::make_unique<impl::exchange>(*impl_, *owned, nullptr);
  const request& req = owned->req;
  x->owned = std::move(owned);
  return impl_->begin(std::move(x), req);
}

std::uint64_t client::start(const request& req, responseSink& sink, completion done) {
  return impl_->begin(std::make_unique<impl::exchange>(*impl_, sink, std::move(done)), req);
}

std::uint64_t client::impl::begin(std::unique_ptr<exchange> x, const request& req) {
  if (std::optional<failure> f = policy::refusedHead(req)) {
    end(std::move(x), *exchange::failed(std::move(*f)));
    return 0;
  }
  x->method = std::string(req.method);
  x->hop = policy::firstHop(req);

  std::string reason;
  std::optional<policy::target> t = policy::readTarget(x->hop.url, reason);
  if (!t || (policy::spoken(t->scheme) && !curlParses(x->hop.url, reason))) {
    failure f = policy::parseFailure(x->hop.url, reason);
    end(std::move(x), *exchange::failed(std::move(f)));
    return 0;
  }
  x->target = std::move(*t);
  x->transfers = transferer();
  x->handle = acquire();
  if (!x->handle || x->transfers == nullptr) {
    failure f = policy::sendFailure(x->method, x->hop.url, "cannot create a transfer");
    end(std::move(x), *exchange::failed(std::move(f)));
    return 0;
  }
  exchange* const listed = x.get();
  std::uint64_t number;
  {
    std::lock_guard lock(liveMu);
    number = listed->number = nextExchange++;
    live.emplace(number, std::move(x));
  }
  listed->sink.onStart(number);
  // Once its hop is out, the exchange may end (and be freed by its owner)
  // at any moment; it is touched only when the hop did not go out.
  if (std::optional<impl::ending> e = listed->beginHop()) end(listed, std::move(*e));
  return number;
}

void client::abort(std::uint64_t exchange) {
  std::lock_guard lock(impl_->liveMu);
  auto it = impl_->live.find(exchange);
  if (it == impl_->live.end()) return;
  impl::exchange* x = it->second.get();
  x->aborted = true;
  if (x->hopSerial != 0) x->transfers->cancel(x->hopSerial);
}

bool client::serveInput(int fd, inputReader reader) {
  curl::transferLoop* transfers = impl_->transferer();
  return transfers != nullptr && transfers->serveInput(fd, std::move(reader));
}

void client::resumeInput() {
  if (curl::transferLoop* transfers = impl_->transferer()) transfers->resumeInput();
}

// Only the final hop's body reaches the sink, so the hop in flight is the
// one paused.
void client::resume(std::uint64_t exchange) {
  std::lock_guard lock(impl_->liveMu);
  auto it = impl_->live.find(exchange);
  if (it == impl_->live.end()) return;
  impl::exchange* x = it->second.get();
  if (x->hopSerial != 0) x->transfers->resume(x->hopSerial);
}

}  // namespace quzel::http
