#include "relay/forwarding.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <functional>
#include <new>
#include <utility>

#include "diag/diag.h"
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
// An event stream whose notifications go to the agent pauses while this
// much output waits for the writer, and goes on once the writer has taken
// it: an agent that does not read holds the desktop's stream back rather
// than the relay's memory.
constexpr std::size_t kNotificationRoomBytes = 4 * 1024 * 1024;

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

// Where an event stream's notifications go, when they go anywhere: the
// output whose room paces the stream, and the client that carries it.
struct pacing {
  outputStream* out = nullptr;
  http::client* client = nullptr;
};

// Takes the answer to one forwarded message. A 2xx event stream is read event
// by event and the transfer stops at the first message that answers the
// request, so an endpoint that keeps its stream open after the response
// does not hold the reply back; every other body is kept whole. A stream
// whose notifications go to the agent pauses while the output has no room.
class forwardSink final : public http::responseSink {
 public:
  explicit forwardSink(rawJSON id, eventStreamReader::notificationSink notify = {},
                       pacing pace = pacing())
      : id_(id), notify_(std::move(notify)), pace_(pace) {}

  void onStart(std::uint64_t exchange) override { exchange_ = exchange; }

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

  http::bodyStep onBody(std::string_view piece) override {
    try {
      if (stream_) {
        if (!roomForNotifications()) return http::bodyStep::pause;
        received_ += piece.size();
        return stream_->feed(piece) ? http::bodyStep::stop : http::bodyStep::more;
      }
      received_ += piece.size();
      body_.append(piece);
      return http::bodyStep::more;
    } catch (const std::bad_alloc&) {
      // The answer cannot be held; it ends here and the agent is told.
      outOfMemory_ = true;
      stream_.reset();
      std::string().swap(body_);
      return http::bodyStep::stop;
    }
  }

  /// The bytes of the body read so far, decoded.
  std::size_t received() const { return received_; }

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
  // Whether the output has room for what the next piece may hold; when it
  // has not, the output resumes the exchange once the writer has taken
  // what waits.
  bool roomForNotifications() {
    if (pace_.out == nullptr) return true;
    return pace_.out->whenRoom(
        kNotificationRoomBytes,
        [client = pace_.client, exchange = exchange_] { client->resume(exchange); });
  }

  rawJSON id_;
  eventStreamReader::notificationSink notify_;
  pacing pace_;
  std::uint64_t exchange_ = 0;
  int status_ = 0;
  std::string body_;
  std::optional<eventStreamReader> stream_;
  bool outOfMemory_ = false;
  std::size_t received_ = 0;
};

// What became of the session's DELETE, for the diagnostics log.
std::string teardownOutcome(const http::result& r) {
  if (r.fail) return std::string(diag::failureKind(*r.fail));
  if (is2xx(r.status)) return "deleted";
  return "status:" + std::to_string(r.status);
}

// The teardown's answer is not looked at.
class discardSink final : public http::responseSink {
 public:
  http::bodyAction onHead(int, std::string_view) override { return http::bodyAction::discard; }
  http::bodyStep onBody(std::string_view) override { return http::bodyStep::stop; }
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

// What an error body says, as far as telling eras goes.
struct errorFacts {
  bool isError = false;  // a JSON-RPC error object
  std::int64_t code = 0;
  bool answersNoRequest = false;  // its id is null or missing
  bool aboutEnvelope = false;     // its data has "envelope", or its message names it
};

errorFacts errorOf(std::string_view body) {
  errorFacts out;
  jsonRPCEnvelope env;
  if (!readEnvelope(body, env) || !env.Error) return out;
  const std::string_view error = json::trimWhitespace(*env.Error);
  if (json::kindOf(error) != json::kind::object) return out;
  out.isError = true;
  out.answersNoRequest = !env.ID || isJSONNull(env.ID);
  json::objectReader reader(error);
  std::string name;
  std::string_view value;
  double code = 0;
  while (reader.next(name, value)) {
    if (name == "code") {
      json::readDouble(value, code);
    } else if (name == "message") {
      std::string message;
      if (json::kindOf(value) == json::kind::string && json::readText(value, message) &&
          message.find("_meta envelope") != std::string::npos) {
        out.aboutEnvelope = true;
      }
    } else if (name == "data" && json::kindOf(json::trimWhitespace(value)) == json::kind::object) {
      json::objectReader data(json::trimWhitespace(value));
      std::string key;
      std::string_view ignored;
      while (data.next(key, ignored)) {
        if (key == "envelope") out.aboutEnvelope = true;
      }
    }
  }
  out.code = static_cast<std::int64_t>(code);
  return out;
}

// The error a handshake-era server's transport gives a request it refuses
// unread (a protocol version it does not know, no session): "Bad Request".
constexpr std::int64_t kTransportRefusalCode = -32000;
// The revision's error for headers that disagree with the body.
constexpr std::int64_t kHeaderMismatchCode = -32020;

// Whether a refusal of a request means the desktop speaks the other era.
// A desktop of the current revision refuses a handshake-era request with one
// of the revision's own errors: an unsupported protocol version, headers
// that disagree with the body, or a missing _meta envelope. A handshake-era
// desktop refuses a request of the revision before reading it: with its
// transport's error, which answers no request, or with a body that holds no
// JSON-RPC error at all. Every other error is the desktop's own answer to
// the request (an invalid argument, say), and reaches the client as written.
bool refusedForItsEra(desktopEra spoken, int status, std::string_view body) {
  if (status != 400) return false;
  const errorFacts e = errorOf(body);
  if (spoken == desktopEra::handshake) {
    return e.isError && (e.code == era::unsupportedVersionCode || e.code == kHeaderMismatchCode ||
                         (e.code == era::invalidParamsCode && e.aboutEnvelope));
  }
  return !e.isError || (e.code == kTransportRefusalCode && e.answersNoRequest);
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
  // For the diagnostics log.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::size_t notifications = 0;  // relayed to the agent
};

std::string_view eraName(desktopEra era) {
  return era == desktopEra::modern ? "modern" : "handshake";
}

// The diagnostics log's lines for an exchange that has ended: the request
// (or the desktop unreachable), and the notifications relayed for it.
void logExchange(const exchange& x, const http::result& r) {
  diag::log& log = x.ctx.log();
  if (!log.enabled()) return;
  const forwardCall& c = *x.call;
  const std::string_view id = c.id.value_or(std::string_view());
  const bool answered = x.sink->answered();
  if (r.fail && !answered && isConnectionFailure(&*r.fail)) {
    log.event("unreachable",
              {{"method", c.method}, diag::maybe("id", id), {"kind", diag::failureKind(*r.fail)}});
    return;
  }
  std::string status = std::to_string(x.sink->status());
  if (c.state && c.state->cancelled) {
    status = "cancelled";
  } else if (r.fail && !answered) {
    status = diag::failureKind(*r.fail);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - x.started);
  log.event("request", {{"method", c.method},
                        diag::maybe("id", id),
                        {"status", status},
                        {"era", eraName(x.era)},
                        {"ms", ms.count()},
                        {"sent", x.req.body.size()},
                        {"received", x.sink->received()}});
  if (x.notifications > 0)
    log.event("notifications", {diag::maybe("id", id), {"count", x.notifications}});
}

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
  http::client& client = x->ctx.relayHTTPClient();
  pacing pace;
  if (c.notify) pace = {&x->ctx.output(), &client};
  exchange* self = x.get();
  x->sink.emplace(
      c.id,
      [call, self](std::string_view method, std::string message) {
        if (!call->notify) return;
        if (method != "notifications/progress" && method != "notifications/message") return;
        // A client of the revision gets log messages only when it asked.
        if (method == "notifications/message" && call->modern && !call->wantsLog) return;
        if (!call->state || !call->state->cancelled) ++self->notifications;
        call->notify(std::move(message));
      },
      pace);
  // A desktop of the current revision learns of a cancellation by the
  // closed exchange; a handshake-era desktop by the notification, which goes
  // to it as any other.
  std::shared_ptr<callState> state = x->era == desktopEra::modern ? c.state : nullptr;
  exchange* raw = x.release();
  const std::uint64_t number = client.start(raw->req, *raw->sink, [raw](http::result r) {
    std::unique_ptr<exchange> x(raw);
    if (!x->retried && !r.fail && refusedForItsEra(x->era, x->sink->status(), x->sink->body())) {
      // Refused before anything ran: the same call goes again in the era
      // the desktop showed, which holds for the rest of the run.
      x->retried = true;
      x->era = x->era == desktopEra::modern ? desktopEra::handshake : desktopEra::modern;
      x->ctx.desktop().set(x->era);
      x->ctx.log().event("era", {{"era", eraName(x->era)}, {"how", "refusal"}});
      x->sink.reset();
      runExchange(std::move(x));
      return;
    }
    logExchange(*x, r);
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
  http::bodyStep onBody(std::string_view piece) override {
    body_.append(piece.substr(0, kLimit - std::min(kLimit, body_.size())));
    return body_.size() < kLimit ? http::bodyStep::more : http::bodyStep::stop;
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
// or a server error leaves it undecided (remembered for a while: see
// desktopEraState).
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
    ctx.log().event("era", {{"era", eraName(era)},
                            {"how", era == desktopEra::unknown ? "probe-failed" : "probe"}});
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

void shutdown(relayContext& ctx, std::string_view cause) {
  ctx.runTeardownOnce([&ctx, cause] {
    // A desktop of the current revision keeps no session, and a run that
    // spoke only the current revision (a client's probe, say) opened none.
    if (ctx.desktop().current() == desktopEra::modern || (ctx.modernSeen() && !ctx.sessionUsed())) {
      ctx.log().event("teardown", {{"cause", cause}, {"session", "none"}});
      return;
    }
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
    const http::result r = ctx.teardownHTTPClient().send(req, sink);
    ctx.log().event("teardown", {{"cause", cause}, {"session", teardownOutcome(r)}});
  });
}

}  // namespace quzel::relay
