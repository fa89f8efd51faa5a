#include "relay/forwarding.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <new>
#include <span>
#include <utility>

#include "diag/diag.h"
#include "json/json.h"
#include "relay/era.h"
#include "relay/event_stream.h"
#include "tasks/tasks.h"

namespace quzel::relay {
namespace {

constexpr std::string_view kTimeoutMessage =
    "Timed out waiting for a response from the Quzel MCP server";
constexpr std::string_view kInvalidJSONMessage = "Invalid JSON response from Quzel MCP server";
constexpr std::string_view kNoMemoryMessage = "Not enough memory to forward the message";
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

std::string_view eraName(desktopEra era) {
  return era == desktopEra::modern ? "modern" : "handshake";
}

// One forwarded message's exchange with the desktop, from the era chosen to
// the outcome: the call, what is sent for it, and the answer. The HTTP
// client owns it while a request is out and hands it back to `finish`; it
// ends in `end`, the one place that gives the call its outcome.
class forwardExchange final : public http::exchange {
 public:
  forwardExchange(relayContext& ctx, std::unique_ptr<forwardCall> call, desktopEra era)
      : ctx_(ctx), call_(std::move(call)), era_(era), url_(ctx.mcpURL()) {}

  // Sends the call in the era chosen, or ends it when nothing is to go.
  // `self` owns this object, which may be gone when this returns.
  void send(std::unique_ptr<http::exchange> self) {
    forwardCall& c = *call_;
    const inboundMessage& m = *c.message;
    // Cancelled before it went out: nothing goes.
    if (c.state && c.state->cancelled) {
      end(std::move(self), std::move(call_), {relayOutcome::outcomeEmpty, {}});
      return;
    }
    era::desktopView desktop;
    desktop.era = era_;
    if (!m.meta.modern) {
      if (era_ == desktopEra::handshake)
        desktop.negotiatedVersion = ctx_.negotiatedProtocolVersion();
      if (auto [info, known] = ctx_.currentClientInfo(); known) {
        desktop.clientInfo = encodeClientInfo(info);
      }
    }
    form_ = era::toDesktop(m.text(), m.method, m.env.ID, m.env.Params, m.meta, desktop);
    switch (form_.what) {
      case era::desktopForm::verdict::send:
        break;
      case era::desktopForm::verdict::nothing:
        end(std::move(self), std::move(call_), {relayOutcome::outcomeEmpty, {}});
        return;
      case era::desktopForm::verdict::cannotSend: {
        const rawJSON id = m.env.ID;
        end(std::move(self), std::move(call_), cannotForward(id));
        return;
      }
    }
    std::size_t n = 0;
    headers_[n++] = {"Content-Type", "application/json"};
    headers_[n++] = {"Accept", "application/json, text/event-stream"};
    if (form_.session) {
      ctx_.markSessionUsed();
      headers_[n++] = {"Mcp-Session-Id", ctx_.sessionID};
      headers_[n++] = {"Mcp-Protocol-Version", form_.version};
    } else {
      headers_[n++] = {"MCP-Protocol-Version", form_.version};
      headers_[n++] = {"Mcp-Method", m.method};
    }
    headers_[n++] = {"X-Quzel-From", "CLI"};
    if (form_.name) headers_[n++] = {"Mcp-Name", *form_.name};
    req.method = "POST";
    req.url = url_;
    req.headers = std::span<const http::header>(headers_.data(), n);
    req.body = form_.body ? std::string_view(*form_.body) : m.text().text();
    req.hasBody = true;
    http::client& client = ctx_.relayHTTPClient();
    pacing pace;
    if (c.notify) pace = {&ctx_.output(), &client};
    sink_.emplace(
        m.env.ID,
        [this](std::string_view method, std::string message) {
          const forwardCall& call = *call_;
          if (call.notify && era::relaysNotification(method, call.message->meta)) {
            if (!call.state || !call.state->cancelled) ++notifications_;
            call.notify(std::move(message));
          }
        },
        pace);
    // A desktop of the current revision learns of a cancellation by the
    // closed exchange; a handshake-era desktop by the notification, which
    // goes to it as any other.
    std::shared_ptr<callState> state = era_ == desktopEra::modern ? c.state : nullptr;
    const std::uint64_t number = client.start(std::move(self));
    // The exchange may be over already; an abort then finds nothing to end.
    if (state) {
      {
        std::lock_guard lock(state->mu);
        state->abort = [&client, number] { client.abort(number); };
      }
      if (state->cancelled) client.abort(number);
    }
  }

  void onStart(std::uint64_t exchange) override { sink_->onStart(exchange); }
  http::bodyAction onHead(int status, std::string_view contentType) override {
    return sink_->onHead(status, contentType);
  }
  void onLength(std::size_t bytes) override { sink_->onLength(bytes); }
  http::bodyStep onBody(std::string_view piece) override { return sink_->onBody(piece); }

  void finish(std::unique_ptr<http::exchange> self, http::result r) override {
    if (!retried_ && !r.fail && era::refusedForItsEra(era_, sink_->status(), sink_->body())) {
      // Refused before anything ran: the same call goes again in the era
      // the desktop showed, which holds for the rest of the run.
      retried_ = true;
      era_ = era_ == desktopEra::modern ? desktopEra::handshake : desktopEra::modern;
      ctx_.desktop().set(era_);
      ctx_.log().event("era", {{"era", eraName(era_)}, {"how", "refusal"}});
      sink_.reset();
      form_ = {};
      send(std::move(self));
      return;
    }
    logExchange(r);
    relayResult out = conclude(*sink_, r, call_->message->env.ID);
    end(std::move(self), std::move(call_), std::move(out));
  }

 private:
  // The diagnostics log's lines for the exchange that has ended: the
  // request (or the desktop unreachable), and the notifications relayed.
  void logExchange(const http::result& r) const {
    diag::log& log = ctx_.log();
    if (!log.enabled()) return;
    const forwardCall& c = *call_;
    const std::string_view method = c.message->method;
    const std::string_view id = c.message->env.ID.value_or(std::string_view());
    const bool answered = sink_->answered();
    if (r.fail && !answered && isConnectionFailure(&*r.fail)) {
      log.event("unreachable",
                {{"method", method}, diag::maybe("id", id), {"kind", diag::failureKind(*r.fail)}});
      return;
    }
    std::string status = std::to_string(sink_->status());
    if (c.state && c.state->cancelled) {
      status = "cancelled";
    } else if (r.fail && !answered) {
      status = diag::failureKind(*r.fail);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    log.event("request", {{"method", method},
                          diag::maybe("id", id),
                          {"status", status},
                          {"era", eraName(era_)},
                          {"ms", ms.count()},
                          {"sent", req.body.size()},
                          {"received", sink_->received()}});
    if (notifications_ > 0) {
      log.event("notifications", {diag::maybe("id", id), {"count", notifications_}});
    }
  }

  // The one way out: the exchange goes, then the call gets its outcome.
  static void end(std::unique_ptr<http::exchange> self, std::unique_ptr<forwardCall> call,
                  relayResult r) {
    self.reset();
    auto done = std::move(call->done);
    done(std::move(call), std::move(r));
  }

  relayContext& ctx_;
  std::unique_ptr<forwardCall> call_;
  desktopEra era_;
  bool retried_ = false;
  const std::string url_;
  era::desktopForm form_;
  std::array<http::header, 7> headers_;
  std::optional<forwardSink> sink_;
  // For the diagnostics log.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::size_t notifications_ = 0;  // relayed to the agent
};

void startIn(relayContext& ctx, std::unique_ptr<forwardCall> call, desktopEra era) {
  auto x = std::make_unique<forwardExchange>(ctx, std::move(call), era);
  forwardExchange& exchange = *x;
  exchange.send(std::move(x));
}

// The probe that finds the desktop's era (see `era::probeVerdict`), owned
// by the configuration client while it runs; its end starts every call
// that waited for it.
class probeExchange final : public http::exchange {
 public:
  explicit probeExchange(relayContext& ctx)
      : ctx_(ctx),
        url_(ctx.mcpURL()),
        body_(era::probeBody()),
        headers_{{
            {"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"},
            {"MCP-Protocol-Version", era::modernVersion},
            {"Mcp-Method", era::probeMethod},
            {"X-Quzel-From", "CLI"},
        }} {
    req.method = "POST";
    req.url = url_;
    req.headers = headers_;
    req.body = body_;
    req.hasBody = true;
  }

  http::bodyAction onHead(int status, std::string_view) override {
    status_ = status;
    return http::bodyAction::read;
  }
  http::bodyStep onBody(std::string_view piece) override {
    answer_.append(piece.substr(0, kLimit - std::min(kLimit, answer_.size())));
    return answer_.size() < kLimit ? http::bodyStep::more : http::bodyStep::stop;
  }

  void finish(std::unique_ptr<http::exchange> self, http::result r) override {
    const desktopEra era = era::probeVerdict(r.fail.has_value(), status_, answer_);
    relayContext& ctx = ctx_;
    self.reset();
    ctx.log().event("era", {{"era", eraName(era)},
                            {"how", era == desktopEra::unknown ? "probe-failed" : "probe"}});
    // Undecided, the calls that waited go in the handshake era; the next
    // call of the revision asks again.
    const desktopEra given = era == desktopEra::unknown ? desktopEra::handshake : era;
    for (std::unique_ptr<forwardCall>& call : ctx.desktop().settle(era)) {
      startIn(ctx, std::move(call), given);
    }
  }

 private:
  static constexpr std::size_t kLimit = 64 * 1024;
  relayContext& ctx_;
  const std::string url_;
  const std::string body_;
  const std::array<http::header, 5> headers_;
  int status_ = 0;
  std::string answer_;
};

}  // namespace

void startRelayToMCPServer(relayContext& ctx, std::unique_ptr<forwardCall> call) {
  // A handshake-era message goes in the handshake era unless the desktop is
  // known to speak the current revision; a refusal for its era switches it.
  // A message of the current revision first finds the desktop's era.
  if (!call->message->meta.modern) {
    const desktopEra era =
        ctx.desktop().current() == desktopEra::modern ? desktopEra::modern : desktopEra::handshake;
    startIn(ctx, std::move(call), era);
    return;
  }
  bool mustProbe = false;
  const desktopEra era = ctx.desktop().knownOrWait(call, mustProbe);
  if (era != desktopEra::unknown) {
    startIn(ctx, std::move(call), era);
    return;
  }
  // The configuration client's short limit: a desktop that does not answer
  // holds the first exchange back for two seconds at most.
  if (mustProbe) ctx.configHTTPClient().start(std::make_unique<probeExchange>(ctx));
}

relayResult relayToMCPServer(relayContext& ctx, json::validText message, rawJSON id) {
  auto call = std::make_unique<forwardCall>();
  // The message and its id are the caller's, who waits here until the call
  // is done.
  call->message = inboundMessage::borrowing(message);
  call->message->env.ID = id;
  tasks::oneShot<relayResult> outcome;
  call->done = [&outcome](std::unique_ptr<forwardCall> call, relayResult r) {
    call.reset();
    outcome.give(std::move(r));
  };
  startRelayToMCPServer(ctx, std::move(call));
  return outcome.take();
}

identityResult attachClientInfoTo(relayContext& ctx, json::validText message) {
  std::optional<std::string> encoded;
  if (auto [info, known] = ctx.currentClientInfo(); known) encoded = encodeClientInfo(info);
  return era::withClientInfo(message, encoded);
}

bool isConnectionFailure(const http::failure* f) {
  if (f == nullptr) return false;
  using enum http::failureKind;
  return f->kind == nameResolution || f->kind == connecting || f->kind == refused ||
         f->kind == connectTimeout || f->kind == reset;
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
