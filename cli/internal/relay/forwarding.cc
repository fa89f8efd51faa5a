#include "relay/forwarding.h"

#include <array>
#include <functional>
#include <new>
#include <utility>

#include "json/json.h"
#include "relay/event_stream.h"

namespace quzel::relay {
namespace {

constexpr std::string_view kTimeoutMessage =
    "Timed out waiting for a response from the Quzel MCP server";
constexpr std::string_view kInvalidJSONMessage =
    "Invalid JSON response from Quzel MCP server";
constexpr std::string_view kNoMemoryMessage =
    "Not enough memory to forward the message";
constexpr std::string_view kClientInfoMember =
    "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kOutOfMemoryMessage =
    "Out of memory: the answer is too large to handle";
// Answers up to this size are always looked at for an error without an id;
// larger ones only when they hold the word.
constexpr std::size_t kErrorLookLimit = 1024 * 1024;

relayResult errorReply(rawJSON id, std::string message) {
  // Ids come from reading a message and are valid JSON; should one not be,
  // the agent still gets an answer rather than nothing.
  if (id && !json::isValid(*id)) id.reset();
  std::optional<std::string> bytes = marshalResponse(
      toErrorResponse(id, internalErrorCode, std::move(message)));
  return {relayOutcome::outcomeReply, std::move(bytes).value_or(std::string())};
}

relayResult classify(const http::failure& f, rawJSON id) {
  if (isConnectionFailure(&f)) return {relayOutcome::outcomeUnavailable, {}};
  if (f.timeout) return errorReply(id, std::string(kTimeoutMessage));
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
  explicit forwardSink(rawJSON id) : id_(id) {}

  http::bodyAction onHead(int status,
                          std::string_view contentType) override {
    if (status == 202) return http::bodyAction::discard;
    if (is2xx(status) &&
        contentType.find("text/event-stream") != std::string_view::npos) {
      stream_.emplace(id_);
    }
    return http::bodyAction::read;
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
  std::string body_;
  std::optional<eventStreamReader> stream_;
  bool outOfMemory_ = false;
};

// The teardown's answer is not looked at.
class discardSink final : public http::responseSink {
 public:
  http::bodyAction onHead(int, std::string_view) override {
    return http::bodyAction::discard;
  }
  bool onBody(std::string_view) override { return false; }
};

}  // namespace

namespace {

// What one forwarded message sends. The request's views point into this
// object, which therefore stays where it was made until the exchange ends.
struct forwardRequest {
  forwardRequest(relayContext& ctx, std::string_view message)
      : url(ctx.mcpURL()),
        identity(attachClientInfoTo(ctx, message)),
        version(ctx.negotiatedProtocolVersion()),
        headers{{
            {"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"},
            {"Mcp-Session-Id", ctx.sessionID},
            {"Mcp-Protocol-Version", version},
            {"X-Quzel-From", "CLI"},
        }} {
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.body = identity.outcome == identityOutcome::outcomeSendBytes
                   ? std::string_view(identity.bytes)
                   : message;
    req.hasBody = true;
  }
  forwardRequest(const forwardRequest&) = delete;
  forwardRequest& operator=(const forwardRequest&) = delete;

  const std::string url;
  const identityResult identity;
  const std::string version;
  const std::array<http::header, 5> headers;
  http::request req;
};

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

// One forward in flight without a waiting caller.
struct pendingForward {
  pendingForward(relayContext& ctx, std::string_view message, rawJSON id,
                 std::function<void(relayResult)> d)
      : request(ctx, message), sink(id), id(id), done(std::move(d)) {}
  forwardRequest request;
  forwardSink sink;
  rawJSON id;
  std::function<void(relayResult)> done;
};

}  // namespace

relayResult relayToMCPServer(relayContext& ctx, std::string_view message,
                             rawJSON id) {
  const forwardRequest fr(ctx, message);
  if (fr.identity.outcome == identityOutcome::outcomeCannotHandle) {
    return cannotForward(id);
  }
  forwardSink sink(id);
  const http::result r = ctx.relayHTTPClient.send(fr.req, sink);
  return conclude(sink, r, id);
}

void startRelayToMCPServer(relayContext& ctx, std::string_view message,
                           rawJSON id, std::function<void(relayResult)> done) {
  auto* p = new pendingForward(ctx, message, id, std::move(done));
  if (p->request.identity.outcome == identityOutcome::outcomeCannotHandle) {
    std::function<void(relayResult)> finished = std::move(p->done);
    delete p;
    finished(cannotForward(id));
    return;
  }
  ctx.relayHTTPClient.start(p->request.req, p->sink, [p](http::result r) {
    relayResult out = conclude(p->sink, r, p->id);
    std::function<void(relayResult)> finished = std::move(p->done);
    delete p;
    finished(std::move(out));
  });
}

identityResult attachClientInfoTo(relayContext& ctx, std::string_view message) {
  try {
    const auto [info, known] = ctx.currentClientInfo();
    if (!known) return {};
    const std::optional<json::validText> valid = json::validate(message);
    if (!valid) return {};
    identityResult r;
    // The identity is placed as written bytes so that it keeps its own
    // member order (name, title, version) while everything around it is
    // sorted.
    switch (json::appendWithMetaMember(r.bytes, *valid, kClientInfoMember,
                                       encodeClientInfo(info))) {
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
  return f->connecting || f->nameResolution || isConnectionResetError(f);
}

void shutdown(relayContext& ctx) {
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
  (void)ctx.teardownHTTPClient.send(req, sink);
}

}  // namespace quzel::relay
