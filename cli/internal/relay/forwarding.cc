#include "relay/forwarding.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <functional>
#include <new>
#include <utility>

#include "json/json.h"
#include "relay/era.h"
#include "relay/event_stream.h"

namespace quzel::relay {
namespace {

constexpr std::string_view kTimeoutMessage =
    "Timed out waiting for a response from the Quzel MCP server";
constexpr std::string_view kInvalidJSONMessage = "Invalid JSON response from Quzel MCP server";
constexpr std::string_view kNoMemoryMessage = "Not enough memory to forward the message";
constexpr std::string_view kClientInfoMember = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kOutOfMemoryMessage = "Out of memory: the answer is too large to handle";
// Answers up to this size are always looked at for an error without an id;
// larger ones only when they hold the word.
constexpr std::size_t kErrorLookLimit = 1024 * 1024;
// Room made for an answer ahead of it goes by its announced length up to
// this much; a longer answer grows as it comes.
constexpr std::size_t kLengthHintLimit = 64 * 1024 * 1024;

relayResult errorReply(rawJSON id, std::string message) {
  // Ids come from reading a message and are valid JSON; should one not be,
  // the agent still gets an answer rather than nothing.
  if (id && !json::isValid(*id)) id.reset();
  std::optional<std::string> bytes =
      marshalResponse(toErrorResponse(id, internalErrorCode, std::move(message)));
  return {relayOutcome::outcomeReply, std::move(bytes).value_or(std::string())};
}

relayResult classify(const http::failure& f, rawJSON id) {
  if (isConnectionFailure(&f)) return {relayOutcome::outcomeUnavailable, {}};
  if (f.kind == http::failureKind::timeout) return errorReply(id, std::string(kTimeoutMessage));
  return errorReply(id, f.text);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

bool mayHoldError(std::string_view body) {
  if (body.size() <= kErrorLookLimit) return true;
  return body.find("rror\"") != std::string_view::npos ||
         body.find("RROR\"") != std::string_view::npos;
}

// A server that refuses a request before reading it (an unknown session, a
// version it does not speak) answers with an error whose id is null or
// missing. That error answers the request that was sent, so it takes the
// request's id; everything else about the body stays as received.
std::string withRequestID(std::string body, rawJSON id) {
  if (!id || !mayHoldError(body)) return body;
  jsonRPCEnvelope env;
  if (!readEnvelope(body, env) || !env.Error || env.Result || env.Method) return body;
  if (env.ID && !isJSONNull(env.ID)) return body;
  std::string out;
  out.reserve(body.size() + id->size() + 8);
  if (env.ID) {
    // The id that counts is the last one; its bytes are replaced.
    const std::size_t at = static_cast<std::size_t>(env.ID->data() - body.data());
    out.append(body, 0, at);
    out.append(*id);
    out.append(body, at + env.ID->size());
    return out;
  }
  const std::size_t close = body.find_last_of('}');
  out.append(body, 0, close);
  out.append(",\"id\":");
  out.append(*id);
  out.append(body, close);
  return out;
}
// Takes the answer to one forwarded message. A 2xx event stream is read event
// by event and the transfer stops at the first message that answers the
// request, so an endpoint that keeps its stream open after the response
// does not hold the reply back; every other body is kept whole.
class forwardSink final : public http::responseSink {
 public:
  explicit forwardSink(rawJSON id, eventStreamReader::notificationSink notify = {})
      : id_(id), notify_(std::move(notify)) {}

  http::bodyAction onHead(int status, std::string_view contentType) override {
    status_ = status;
    if (status == 202) return http::bodyAction::discard;
    if (is2xx(status) && contentType.find("text/event-stream") != std::string_view::npos) {
      stream_.emplace(id_, notify_);
    }
    return http::bodyAction::read;
  }

  int status() const { return status_; }
  /// The body kept whole (not an event stream's).
  std::string_view body() const { return body_; }

  void onLength(std::size_t bytes) override {
    // Room for the whole body at once; without it the body is still read.
    try {
      if (stream_) {
        stream_->reserve(std::min(bytes, kLengthHintLimit));
      } else {
        body_.reserve(std::min(bytes, kLengthHintLimit));
      }
    } catch (const std::bad_alloc&) {
    }
  }

  bool onBody(std::string_view piece) override {
    try {
      if (stream_) return !stream_->feed(piece);
      body_.append(piece);
      return true;
    } catch (const std::bad_alloc&) {
      // The answer cannot be held; it ends here and the agent is told.
      outOfMemory_ = true;
      stream_.reset();
      std::string().swap(body_);
      return false;
    }
  }

  /// An answer taken from an event stream before its end.
  bool answered() const { return stream_ && stream_->picked().has_value(); }

  relayResult finish(int status) {
    if (outOfMemory_) return errorReply(id_, std::string(kOutOfMemoryMessage));
    if (status == 202) return {relayOutcome::outcomeEmpty, {}};
    if (!is2xx(status)) {
      if (!body_.empty() && isJSONRPCShaped(body_)) {
        return {relayOutcome::outcomeReply, withRequestID(std::move(body_), id_)};
      }
      if (body_.empty()) return errorReply(id_, "HTTP " + std::to_string(status));
      return errorReply(id_, std::move(body_));
    }
    if (stream_) {
      if (!stream_->finish()) return {relayOutcome::outcomeEmpty, {}};
      return {relayOutcome::outcomeReply, *stream_->takePicked()};
    }
    if (body_.empty()) return {relayOutcome::outcomeEmpty, {}};
    if (json::isValid(body_)) {
      return {relayOutcome::outcomeReply, withRequestID(std::move(body_), id_)};
    }
    return errorReply(id_, std::string(kInvalidJSONMessage));
  }

 private:
  rawJSON id_;
  eventStreamReader::notificationSink notify_;
  int status_ = 0;
  std::string body_;
  std::optional<eventStreamReader> stream_;
  bool outOfMemory_ = false;
};

// The teardown's answer is not looked at.
class discardSink final : public http::responseSink {
 public:
  http::bodyAction onHead(int, std::string_view) override { return http::bodyAction::discard; }
  bool onBody(std::string_view) override { return false; }
};

}  // namespace

namespace {

// A message that could not be re-encoded is not sent; a request is answered.
relayResult cannotForward(rawJSON id) {
  if (!id) return {relayOutcome::outcomeEmpty, {}};
  return errorReply(id, std::string(kNoMemoryMessage));
}

relayResult conclude(forwardSink& sink, const http::result& r, rawJSON id) {
  // An answer already taken from a stream stands, whatever ended the
  // transfer after it.
  if (r.fail && !sink.answered()) return classify(*r.fail, id);
  return sink.finish(r.status);
}

// The code of an error body, 0 when the body holds none.
std::int64_t errorCodeOf(std::string_view body) {
  jsonRPCEnvelope env;
  if (!readEnvelope(body, env) || !env.Error) return 0;
  const std::string_view error = json::trimWhitespace(*env.Error);
  if (json::kindOf(error) != json::kind::object) return 0;
  json::objectReader reader(error);
  std::string name;
  std::string_view value;
  double code = 0;
  while (reader.next(name, value)) {
    if (name == "code") json::readDouble(value, code);
  }
  return static_cast<std::int64_t>(code);
}

// Whether a refusal of a request means the desktop speaks the other era.
// A desktop of the current revision refuses a handshake-era request with
// one of the revision's own errors; a handshake-era desktop refuses a
// request of the revision with anything else.
bool refusedForItsEra(desktopEra spoken, int status, std::string_view body) {
  if (status != 400) return false;
  const std::int64_t code = errorCodeOf(body);
  const bool modernRefusal = code == era::unsupportedVersionCode || code == -32020;
  return spoken == desktopEra::modern ? !modernRefusal : modernRefusal;
}

// One forwarded message's exchange with the desktop: the call, and what is
// sent for it in the era chosen. Owned by the HTTP client's completion
// while the exchange runs; the request's views point into this object.
struct exchange {
  exchange(relayContext& c, std::unique_ptr<forwardCall> fc) : ctx(c), call(std::move(fc)) {}

  relayContext& ctx;
  std::unique_ptr<forwardCall> call;
  desktopEra era = desktopEra::handshake;
  bool retried = false;
  std::string url;
  std::string body;  // when the message is not sent as it came
  std::string version;
  std::string name;  // Mcp-Name
  std::vector<http::header> headers;
  http::request req;
  std::optional<forwardSink> sink;
};

void runExchange(std::unique_ptr<exchange> x);

void finishCall(std::unique_ptr<exchange> x, relayResult r) {
  std::unique_ptr<forwardCall> call = std::move(x->call);
  x.reset();
  auto done = std::move(call->done);
  done(std::move(call), std::move(r));
}

// Builds what goes to a desktop of the handshake era: the agent's identity
// put in (a handshake-era message) or the revision's envelope taken out (a
// message of the current revision, which keeps its own identity), with the
// session's headers.
bool prepareForHandshakeDesktop(exchange& x) {
  forwardCall& c = *x.call;
  if (c.modern) {
    std::optional<std::string> edited = era::withMetaEdited(
        c.message.text(), {era::protocolVersionKey, era::clientCapabilitiesKey, era::logLevelKey},
        {});
    x.req.body = edited ? std::string_view(x.body = std::move(*edited)) : c.message.text();
    x.version = era::legacyDesktopVersion;
  } else {
    identityResult identity = attachClientInfoTo(x.ctx, c.message);
    if (identity.outcome == identityOutcome::outcomeCannotHandle) return false;
    x.req.body = identity.outcome == identityOutcome::outcomeSendBytes
                     ? std::string_view(x.body = std::move(identity.bytes))
                     : c.message.text();
    x.version = x.ctx.negotiatedProtocolVersion();
  }
  x.ctx.markSessionUsed();
  x.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"Mcp-Session-Id", x.ctx.sessionID},
      {"Mcp-Protocol-Version", x.version},
      {"X-Quzel-From", "CLI"},
  };
  return true;
}

// Builds what goes to a desktop of the current revision: a message of the
// revision as it came, a handshake-era message with an envelope the relay
// makes (the agent's identity from its handshake), and the revision's
// headers, without a session.
void prepareForModernDesktop(exchange& x) {
  forwardCall& c = *x.call;
  jsonRPCEnvelope env;
  readEnvelope(c.message.text(), env);
  if (c.modern) {
    x.req.body = c.message.text();
    x.version = c.version;
  } else {
    std::vector<era::member> add = {
        {era::protocolVersionKey, "\"" + std::string(era::modernVersion) + "\""},
        {era::clientCapabilitiesKey, "{}"},
    };
    if (auto [info, known] = x.ctx.currentClientInfo(); known) {
      add.push_back({era::clientInfoKey, encodeClientInfo(info)});
    }
    std::optional<std::string> edited = era::withMetaEdited(c.message.text(), {}, add);
    x.req.body = edited ? std::string_view(x.body = std::move(*edited)) : c.message.text();
    x.version = era::modernVersion;
  }
  x.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", x.version},
      {"Mcp-Method", c.method},
      {"X-Quzel-From", "CLI"},
  };
  if (std::optional<std::string> name = era::mcpNameHeader(c.method, env.Params)) {
    x.name = std::move(*name);
    x.headers.push_back({"Mcp-Name", x.name});
  }
}

void runExchange(std::unique_ptr<exchange> x) {
  forwardCall& c = *x->call;
  x->body.clear();
  // Cancelled before it went out: nothing goes.
  if (c.state && c.state->cancelled) {
    finishCall(std::move(x), {relayOutcome::outcomeEmpty, {}});
    return;
  }
  if (x->era == desktopEra::modern) {
    // The revision has no notifications from client to server: a
    // cancellation is the closed exchange, and nothing else needs telling.
    if (!c.id) {
      finishCall(std::move(x), {relayOutcome::outcomeEmpty, {}});
      return;
    }
    prepareForModernDesktop(*x);
  } else if (!prepareForHandshakeDesktop(*x)) {
    const rawJSON id = c.id;
    finishCall(std::move(x), cannotForward(id));
    return;
  }
  x->url = x->ctx.mcpURL();
  x->req.method = "POST";
  x->req.url = x->url;
  x->req.headers = x->headers;
  x->req.hasBody = true;
  forwardCall* call = &c;
  x->sink.emplace(c.id, [call](std::string_view method, std::string message) {
    if (!call->notify) return;
    if (method != "notifications/progress" && method != "notifications/message") return;
    // A client of the revision gets log messages only when it asked.
    if (method == "notifications/message" && call->modern && !call->wantsLog) return;
    call->notify(std::move(message));
  });
  // A desktop of the current revision learns of a cancellation by the
  // closed exchange; a handshake-era desktop by the notification, which goes
  // to it as any other.
  std::shared_ptr<callState> state = x->era == desktopEra::modern ? c.state : nullptr;
  http::client& client = x->ctx.relayHTTPClient();
  exchange* raw = x.release();
  const std::uint64_t number = client.start(raw->req, *raw->sink, [raw](http::result r) {
    std::unique_ptr<exchange> x(raw);
    if (!x->retried && !r.fail && refusedForItsEra(x->era, x->sink->status(), x->sink->body())) {
      // Refused before anything ran: the same call goes again in the era
      // the desktop showed, which holds for the rest of the run.
      x->retried = true;
      x->era = x->era == desktopEra::modern ? desktopEra::handshake : desktopEra::modern;
      x->ctx.desktop().set(x->era);
      x->sink.reset();
      runExchange(std::move(x));
      return;
    }
    relayResult out = conclude(*x->sink, r, x->call->id);
    finishCall(std::move(x), std::move(out));
  });
  // The exchange may be over already; an abort then finds nothing to end.
  if (state) {
    {
      std::lock_guard lock(state->mu);
      state->abort = [&client, number] { client.abort(number); };
    }
    if (state->cancelled) client.abort(number);
  }
}

// The probe's answer, kept whole up to a small size.
class probeSink final : public http::responseSink {
 public:
  http::bodyAction onHead(int status, std::string_view) override {
    status_ = status;
    return http::bodyAction::read;
  }
  bool onBody(std::string_view piece) override {
    body_.append(piece.substr(0, kLimit - std::min(kLimit, body_.size())));
    return body_.size() < kLimit;
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  static constexpr std::size_t kLimit = 64 * 1024;
  int status_ = 0;
  std::string body_;
};

// One server/discover request in the revision's form, whose answer tells
// the desktop's era: a discovery result that lists the revision means the
// current revision, any other clear answer the handshake era, and a failure
// or a server error leaves it undecided (the next exchange asks again).
struct probe {
  explicit probe(relayContext& c)
      : ctx(c),
        url(c.mcpURL()),
        body(std::string("{\"jsonrpc\":\"2.0\",\"id\":\"quzel-desktop-probe\",\"method\":"
                         "\"server/discover\",\"params\":{\"_meta\":{\"") +
             std::string(era::protocolVersionKey) + "\":\"" + std::string(era::modernVersion) +
             "\",\"" + std::string(era::clientCapabilitiesKey) + "\":{}}}}"),
        headers{{
            {"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"},
            {"MCP-Protocol-Version", era::modernVersion},
            {"Mcp-Method", "server/discover"},
            {"X-Quzel-From", "CLI"},
        }} {
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.hasBody = true;
  }

  desktopEra verdict(const http::result& r) const {
    if (r.fail) return desktopEra::unknown;
    const int status = sink.status();
    const std::string& b = sink.body();
    const bool listsRevision = b.find(era::modernVersion) != std::string::npos;
    if (is2xx(status)) {
      return listsRevision && b.find("\"supportedVersions\"") != std::string::npos
                 ? desktopEra::modern
                 : desktopEra::handshake;
    }
    if (status == 400 || status == 404 || status == 405) {
      return listsRevision && b.find("\"supported\"") != std::string::npos ? desktopEra::modern
                                                                           : desktopEra::handshake;
    }
    return desktopEra::unknown;
  }

  relayContext& ctx;
  const std::string url;
  const std::string body;
  const std::array<http::header, 5> headers;
  http::request req;
  probeSink sink;
};

void startProbe(relayContext& ctx) {
  auto* p = new probe(ctx);
  // The configuration client's short limit: a desktop that does not answer
  // holds the first exchange back for two seconds at most.
  ctx.configHTTPClient().start(p->req, p->sink, [p](http::result r) {
    std::unique_ptr<probe> owned(p);
    const desktopEra era = owned->verdict(r);
    relayContext& ctx = owned->ctx;
    owned.reset();
    ctx.desktop().settle(era);
  });
}

}  // namespace

void startRelayToMCPServer(relayContext& ctx, std::unique_ptr<forwardCall> call) {
  auto x = std::make_unique<exchange>(ctx, std::move(call));
  // A handshake-era message goes in the handshake era unless the desktop is
  // known to speak the current revision; a refusal for its era switches it.
  // A message of the current revision first finds the desktop's era.
  if (!x->call->modern) {
    x->era =
        ctx.desktop().current() == desktopEra::modern ? desktopEra::modern : desktopEra::handshake;
    runExchange(std::move(x));
    return;
  }
  exchange* raw = x.release();
  const bool mustProbe = ctx.desktop().whenKnown([raw](desktopEra era) {
    std::unique_ptr<exchange> x(raw);
    x->era = era;
    runExchange(std::move(x));
  });
  if (mustProbe) startProbe(ctx);
}

relayResult relayToMCPServer(relayContext& ctx, json::validText message, rawJSON id) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<relayResult> result;
  } w;
  auto call = std::make_unique<forwardCall>();
  // The message and its id are the caller's, who waits here until the
  // call is done.
  call->message = message;
  call->id = id;
  jsonRPCEnvelope env;
  readEnvelope(message.text(), env);
  call->method = env.methodName();
  call->done = [&w](std::unique_ptr<forwardCall>, relayResult r) {
    std::lock_guard lock(w.mu);
    w.result = std::move(r);
    w.cv.notify_all();
  };
  startRelayToMCPServer(ctx, std::move(call));
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.result.has_value(); });
  return std::move(*w.result);
}

identityResult attachClientInfoTo(relayContext& ctx, json::validText message) {
  try {
    const auto [info, known] = ctx.currentClientInfo();
    if (!known) return {};
    identityResult r;
    // The identity is placed as written bytes so that it keeps its own
    // member order (name, title, version) while everything around it is
    // sorted.
    switch (
        json::appendWithMetaMember(r.bytes, message, kClientInfoMember, encodeClientInfo(info))) {
      case json::reencoded::written:
        r.outcome = identityOutcome::outcomeSendBytes;
        return r;
      case json::reencoded::unchanged:
        return {};
      case json::reencoded::failed:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  return {identityOutcome::outcomeCannotHandle, {}};
}

bool isConnectionFailure(const http::failure* f) {
  if (f == nullptr) return false;
  using enum http::failureKind;
  return f->kind == nameResolution || f->kind == connecting || f->kind == reset;
}

void shutdown(relayContext& ctx) {
  ctx.runTeardownOnce([&ctx] {
    // A desktop of the current revision keeps no session, and a run that
    // spoke only the current revision (a client's probe, say) opened none.
    if (ctx.desktop().current() == desktopEra::modern) return;
    if (ctx.modernSeen() && !ctx.sessionUsed()) return;
    const std::string url = ctx.mcpURL();
    const std::string version = ctx.negotiatedProtocolVersion();
    const std::array<http::header, 3> headers{{
        {"Mcp-Session-Id", ctx.sessionID},
        {"Mcp-Protocol-Version", version},
        {"X-Quzel-From", "CLI"},
    }};
    http::request req;
    req.method = "DELETE";
    req.url = url;
    req.headers = headers;
    discardSink sink;
    // Every failure of the teardown is dropped: the relay is stopping anyway.
    (void)ctx.teardownHTTPClient().send(req, sink);
  });
}

}  // namespace quzel::relay
