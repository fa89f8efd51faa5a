// What an exchange of the WinHTTP backend decides as its hops go: reading
// heads and bodies, following redirects, going out again on a new
// connection, describing failures, and its timers. All of it runs under
// the exchange's lock, except the timers' entries, which take it.
#include <algorithm>
#include <utility>

#include "httpc/winhttp_exchange.h"

namespace quzel::http::winhttp {
namespace {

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

}  // namespace

void exchange::finish(result r) {
  if (finished) return;
  finished = true;
  {
    std::lock_guard lock(owner.liveMu);
    owner.live.erase(number);
  }
  pending = std::move(r);
  closeWanted = true;
}

void exchange::failSending(std::string_view cause) {
  fail(policy::sendFailure(method, hop.url, cause));
}

// Runs `done` when the exchange has finished and it has not run yet.
// Called without mu held.
void exchange::runPending() {
  std::optional<result> r;
  completion d;
  std::unique_ptr<http::exchange> handedBack;
  {
    std::lock_guard lock(mu);
    if (!pending) return;
    r = std::move(pending);
    pending.reset();
    d = std::move(done);
    handedBack = std::move(owned);
  }
  if (handedBack) {
    http::exchange& x = *handedBack;
    x.finish(std::move(handedBack), std::move(*r));
    return;
  }
  if (d) d(std::move(*r));
}

// Sets the current hop up to go out, or ends the exchange when it may not.
void exchange::startHop() {
  if (!policy::spoken(target.scheme)) {
    failSending(policy::unsupportedSchemeCause(target.scheme));
    return;
  }
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - started);
  if (elapsed >= owner.limits.limit) {
    failure f = policy::sendFailure(method, hop.url, policy::timeLimitCause(owner.limits.limit));
    f.kind = failureKind::timeout;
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
  redirecting = headDone = draining = paused = false;
  held.clear();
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

void exchange::followRedirect() {
  std::string nextURL = resolveReference(hop.url, location);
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

void exchange::onError(DWORD code) {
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
  if (!headDone && !fresh && !retried && isStaleConnectionError(code)) {
    retried = true;
    startHop();
    return;
  }
  errorContext e;
  e.code = code;
  e.connected = connected;
  e.headDone = headDone;
  e.host = target.host;
  e.hopLimit = hopLimit;
  e.limit = owner.limits.limit;
  e.connectLimit = owner.limits.connectLimit;
  failure f = classify(e);
  if (!f.readingBody) f.text = policy::sendFailure(method, hop.url, f.text).text;
  fail(std::move(f));
}

void exchange::onHead(const headInfo& h) {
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
               std::all_of(value.begin(), value.end(),
                           [](char c) { return c >= '0' && c <= '9'; }) &&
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
  decoding = decoder::forEncoding(contentEncoding, unknown);
  if (unknown) {
    fail(failure{.readingBody = true,
                 .text = "unrecognized content encoding type: " + std::string(contentEncoding)});
    return;
  }
  if (contentLength && *contentLength > 0)
    sink.onLength(static_cast<std::size_t>(
        std::min<std::uint64_t>(*contentLength, owner.limits.maxBodyBytes)));
  next = step::query;
}

void exchange::onAvailable(DWORD n) {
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

void exchange::onRead(const char* data, DWORD n) {
  if (finished) return;
  if (n == 0) {
    endOfBody();
    return;
  }
  takePiece(std::string_view(data, n));
  askForMore();
}

// The next piece is asked for unless the exchange has ended or its sink
// has paused it.
void exchange::askForMore() {
  if (!finished && !paused && next == step::none && request != nullptr && !closeWanted)
    next = step::query;
}

void exchange::takePiece(std::string_view piece) {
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
    // Once paused, the rest of what this piece decodes to waits too.
    if (paused) {
      held.append(out);
      return true;
    }
    return offer(out);
  };
  if (!decoding) {
    deliver(piece);
    return;
  }
  std::string error;
  if (!decoding->decode(piece, deliver, error))
    fail(failure{.readingBody = true, .text = std::move(error)});
}

// Hands `piece` to the sink; false when the sink wants no more (the rest
// is drained). A piece not taken is held until the sink is resumed.
bool exchange::offer(std::string_view piece) {
  switch (sink.onBody(piece)) {
    case bodyStep::more:
      return true;
    case bodyStep::stop:
      startDrain();
      return false;
    case bodyStep::pause:
      paused = true;
      held.assign(piece);
      return true;
  }
  return true;
}

// The sink is offered what it did not take, and then, unless it pauses
// again, the body goes on. Runs on the timer's thread: the caller of
// `resume` is not held up by the sink.
void exchange::resumeBody() {
  {
    std::lock_guard lock(mu);
    if (finished || !paused) return;
    paused = false;
    const std::string piece = std::exchange(held, std::string());
    offer(piece);
    askForMore();
  }
  drive();
}

// The sink has what it needs: the rest is read for a moment, then cut.
void exchange::startDrain() {
  draining = true;
  scheduleGrace();
}

void exchange::scheduleGrace() {
  std::weak_ptr<exchange> self = weak_from_this();
  std::uint64_t hopSerial = serial;
  owner.timer.schedule(steadyClock::now() + kDrainGrace, [self, hopSerial] {
    if (auto x = self.lock()) x->graceExpired(hopSerial);
  });
}

void exchange::endOfBody() {
  if (redirecting) {
    followRedirect();
    return;
  }
  if (!draining && contentLength && encoded < *contentLength && method != "HEAD" && status != 204 &&
      status != 304) {
    fail(failure{.readingBody = true, .text = "unexpected EOF"});
    return;
  }
  finish(result{std::nullopt, status});
}

void exchange::expired() {
  {
    std::lock_guard lock(mu);
    if (finished) return;
    failure f;
    f.kind = failureKind::timeout;
    f.readingBody = headDone;
    f.text = policy::timeLimitCause(owner.limits.limit);
    if (!headDone) f.text = policy::sendFailure(method, hop.url, f.text).text;
    fail(std::move(f));
  }
  drive();
}

void exchange::connectExpired(std::uint64_t hopSerial) {
  {
    std::lock_guard lock(mu);
    if (finished || serial != hopSerial || connected) return;
    failure f;
    f.kind = failureKind::connectTimeout;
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
void exchange::graceExpired(std::uint64_t hopSerial) {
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

void exchange::abort() {
  {
    std::lock_guard lock(mu);
    failSending(kAbortedCause);
  }
  drive();
}
}  // namespace quzel::http::winhttp
