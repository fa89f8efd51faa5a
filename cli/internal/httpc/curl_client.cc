// The client on libcurl: each request is an exchange of one or more hops
// (one per redirect followed), each hop one libcurl transfer run by the
// client's transfer loop. The decisions come from policy.h.
#include <curl/curl.h>

#include <mutex>

#include "httpc/curl_handles.h"
#include "httpc/curl_hop.h"
#include "httpc/http_client.h"
#include "httpc/policy.h"
#include "httpc/transfer_loop.h"

namespace quzel::http {

void globalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

// Idle transfer handles kept for reuse per client.
constexpr std::size_t kMaxIdleHandles = 16;

}  // namespace

struct client::impl {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds connectLimit;
  std::size_t maxBody = defaultMaxBodyBytes;
  policy::proxyChooser proxies = policy::proxyChooser::fromEnvironment();
  std::mutex mu;
  std::vector<curl::easyHandle> idle;  // most recently used last
  std::once_flag started;
  std::unique_ptr<curl::transferLoop> transfers;

  // The handles outlive the loop, whose multi handle may hold them.
  ~impl() { transfers.reset(); }

  // The transfer loop starts with the first request, so that a client may
  // be built before libcurl is initialised.
  curl::transferLoop* transferer() {
    std::call_once(started, [this] { transfers = std::make_unique<curl::transferLoop>(); });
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

  // A handle whose transfer failed is dropped, so that no state of the
  // failure (such as its errno) reaches a later request.
  void release(curl::easyHandle h, bool clean) {
    if (!h || !clean) return;
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  struct exchange;
};

client::client(std::chrono::milliseconds limit, std::chrono::milliseconds connectLimit)
    : client(settings{limit, connectLimit}) {}

client::client(const settings& s) : impl_(std::make_unique<impl>()) {
  impl_->limit = s.limit;
  impl_->connectLimit = s.connectLimit;
  impl_->maxBody = s.maxBodyBytes;
}

client::~client() = default;

// One request from start to end: its hops run on the transfer loop's
// thread, each started when the one before has ended.
struct client::impl::exchange {
  exchange(impl& o, responseSink& s, completion d) : owner(o), sink(s), done(std::move(d)) {}

  impl& owner;
  curl::transferLoop* transfers = nullptr;  // set once the request may go out
  responseSink& sink;
  completion done;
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

  // Ends the exchange: the handle goes back (kept only when `clean`), the
  // exchange is freed, and then `done` runs.
  void end(result r, bool clean) {
    owner.release(std::move(handle), clean);
    completion finished = std::move(done);
    delete this;
    finished(std::move(r));
  }

  void fail(failure f) { end(result{std::move(f), 0}, false); }

  // Sends the current hop, or ends the exchange when it may not go out.
  void beginHop() {
    if (!policy::spoken(target.scheme)) {
      fail(policy::sendFailure(method, hop.url, policy::unsupportedSchemeCause(target.scheme)));
      return;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(curl::steadyClock::now() - started);
    if (elapsed >= owner.limit) {
      failure f = policy::sendFailure(method, hop.url, policy::timeLimitCause(owner.limit));
      f.timeout = true;
      fail(std::move(f));
      return;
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
    transfers->submit(state);
  }

  static void hopEnded(void* self, CURLcode code) { static_cast<exchange*>(self)->afterHop(code); }

  void afterHop(CURLcode code) {
    if (state.cut != policy::bodyLimit::none && !state.stopped) {
      failure f;
      f.readingBody = true;
      f.text = policy::bodyLimitCause(state.cut, owner.maxBody);
      fail(std::move(f));
      return;
    }
    // Once the sink has stopped, whatever ends the drain ends the exchange.
    bool ended = code == CURLE_OK || state.stopped ||
                 (code == CURLE_WRITE_ERROR && (state.discarded || state.redirectCut));
    if (!ended) {
      failure f = curl::classify(code, handle.get(), state, errors, hopLimit, owner.limit,
                                 owner.connectLimit);
      if (!f.readingBody) f.text = policy::sendFailure(method, hop.url, f.text).text;
      fail(std::move(f));
      return;
    }
    if (state.redirecting) {
      followRedirect();
      return;
    }
    if (!state.headDone) {
      // Every answer has a head; should libcurl not have shown it, the sink
      // still learns the status before the request ends.
      long status = 0;
      char* type = nullptr;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &type);
      sink.onHead(static_cast<int>(status), type != nullptr ? type : "");
      end(result{std::nullopt, static_cast<int>(status)},
          code == CURLE_OK || code == CURLE_WRITE_ERROR);
      return;
    }
    // A drain that a failure ended (a reset, say) drops its handle as any
    // failed transfer does.
    end(result{std::nullopt, state.head.status()}, code == CURLE_OK || code == CURLE_WRITE_ERROR);
  }

  // libcurl resolves the Location against the hop's URL; where it leads is
  // read and checked as the request's URL was.
  void followRedirect() {
    char* next = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      fail(policy::sendFailure(method, hop.url, "redirect with an unusable Location"));
      return;
    }
    std::string nextURL(next);
    if (redirects >= policy::maxRedirects) {
      fail(policy::sendFailure(method, nextURL, policy::redirectLimitCause()));
      return;
    }
    ++redirects;
    std::string reason;
    std::optional<policy::target> t = policy::readTarget(nextURL, reason);
    if (!t || (policy::spoken(t->scheme) && !curl::curlParses(nextURL, reason))) {
      fail(policy::sendFailure(method, nextURL, reason));
      return;
    }
    target = std::move(*t);
    policy::followRedirect(hop, state.head.status(), std::move(nextURL));
    beginHop();
  }
};

void client::start(const request& req, responseSink& sink, completion done) {
  auto* x = new impl::exchange(*impl_, sink, std::move(done));
  x->method = std::string(req.method);
  x->hop.method = x->method;
  x->hop.url = std::string(req.url);
  x->hop.body = req.body;
  x->hop.hasBody = req.hasBody;
  x->hop.headers.assign(req.headers.begin(), req.headers.end());

  std::string reason;
  std::optional<policy::target> t = policy::readTarget(x->hop.url, reason);
  if (!t || (policy::spoken(t->scheme) && !curl::curlParses(x->hop.url, reason))) {
    x->fail(policy::parseFailure(x->hop.url, reason));
    return;
  }
  x->target = std::move(*t);
  x->transfers = impl_->transferer();
  x->handle = impl_->acquire();
  if (!x->handle || x->transfers == nullptr) {
    x->fail(policy::sendFailure(x->method, x->hop.url, "cannot create a transfer"));
    return;
  }
  x->beginHop();
}

}  // namespace quzel::http
