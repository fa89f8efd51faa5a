#include "relay/dispatch.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <new>

#include "json/json.h"
#include "relay/forwarding.h"
#include "relay/era.h"
#include "relay/handshake.h"

namespace quzel::relay {
namespace {

// Longest line looked at for a ping before it is handed to a task; longer
// lines go to a task unread, so the reading loop never scans a large message
// twice.
constexpr std::size_t pingLineLimit = 512;
constexpr std::string_view emptyResponseMessage = "Empty response from Quzel MCP server";
constexpr std::string_view unbatchableReplyMessage =
    "The reply cannot be placed in the batch: it nests too deeply";
constexpr std::string_view brokenMethodMessage =
    "Invalid Request: the method holds a carriage return, line feed or NUL";

// A method name goes into a header of the request to the desktop
// (Mcp-Method), where a carriage return, line feed or NUL would end the line
// and let the rest stand as a header of its own; no method is so named.
bool breaksHeaderLine(std::string_view method) {
  return method.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> marshalled(const jsonRPCResponse& r) { return marshalResponse(r); }

// A batch is answered as one line once all its members have been handled.
bool isBatch(json::validText line) {
  return json::kindOf(json::trimWhitespace(line.text())) == json::kind::array;
}

// The stdio transport carries one message per line, so a reply that the
// desktop application pretty-printed, or ended with a line feed, would reach
// the agent in pieces. Such a reply loses its white space outside strings;
// every other reply goes out byte for byte.
std::string oneLine(std::string reply) {
  // Two searches for one byte each: a search for either of two bytes at
  // once goes byte by byte, which on a reply of megabytes costs
  // milliseconds.
  if (reply.find('\n') == std::string::npos && reply.find('\r') == std::string::npos) {
    return reply;
  }
  std::string stripped;
  if (json::appendStripped(stripped, reply)) return stripped;
  // Not JSON (nothing the desktop endpoint hands on is): the line breaks
  // alone go, so that the output stays one line.
  std::erase_if(reply, [](char c) { return c == '\r' || c == '\n'; });
  return reply;
}

// The reply to a forwarded message, from what its forwarding gave, in the
// shape its client's era asks for.
std::optional<std::string> replyTo(relayResult r, const forwardCall& call) {
  const rawJSON id = call.id;
  if (!id) return std::nullopt;
  std::optional<std::string> reply;
  switch (r.outcome) {
    case relayOutcome::outcomeReply:
      reply = std::move(r.reply);
      break;
    case relayOutcome::outcomeUnavailable:
      if (call.method == "tools/call") {
        reply = marshalled(toUnavailableToolResponse(id));
      } else {
        reply = marshalled(
            toErrorResponse(id, internalErrorCode, std::string(desktopNotRunningMessage)));
      }
      break;
    case relayOutcome::outcomeEmpty:
      reply = marshalled(toErrorResponse(id, internalErrorCode, std::string(emptyResponseMessage)));
      break;
  }
  if (!reply) return reply;
  if (call.modern) return era::stampForModernClient(std::move(*reply), call.method);
  if (std::optional<std::string> refused = era::inputRequiredAsError(*reply, id)) return refused;
  return reply;
}

// Where a single message goes: answered here, dropped, or forwarded.
enum class route {
  dropped,
  initialize,
  ping,
  toolsList,
  discover,         // server/discover of the current revision
  modernToolsList,  // tools/list of the current revision
  refused,          // a request of the current revision answered with an error
  unsendable,       // a request that cannot go to the desktop, answered with an error
  forwarded,
};

struct routing {
  route to = route::forwarded;
  era::envelope envelope;
  std::string refusal;  // with route::refused
};

routing routeOf(const jsonRPCEnvelope& env, std::string_view method) {
  routing r;
  // Replies from the agent (a result or an error without a method).
  if (!env.Method && (env.Result || env.Error)) {
    r.to = route::dropped;
    return r;
  }
  // Refused before anything else: nothing goes to the desktop for it, not
  // even a teardown (a notification is dropped).
  if (breaksHeaderLine(method)) {
    r.to = env.ID ? route::unsendable : route::dropped;
    if (env.ID) r.refusal = era::errorReply(env.ID, invalidRequestCode, brokenMethodMessage);
    return r;
  }
  r.envelope = era::readEnvelope(env.Params);
  if (r.envelope.modern) {
    if (!env.ID) {
      if (era::removedNotification(method)) r.to = route::dropped;
      return r;
    }
    if (std::optional<std::string> error = era::envelopeError(env.ID, r.envelope)) {
      r.to = route::refused;
      r.refusal = std::move(*error);
    } else if (era::removedMethod(method)) {
      r.to = route::refused;
      r.refusal = era::errorReply(env.ID, era::methodNotFoundCode, "Method not found");
    } else if (method == "server/discover") {
      r.to = route::discover;
    } else if (method == "tools/list") {
      r.to = route::modernToolsList;
    }
    return r;
  }
  if (method == "notifications/initialized") r.to = route::dropped;
  if (method == "initialize") r.to = route::initialize;
  if (method == "ping") r.to = route::ping;
  if (method == "tools/list") r.to = route::toolsList;
  return r;
}

// A cancellation stops every later line for the call it names. It goes on
// to the desktop (as any notification) unless it names no call in flight:
// a cancellation of an unknown or finished call means nothing. False when
// the notification is to be dropped.
bool noteCancellation(relayContext& ctx, const jsonRPCEnvelope& env, std::string_view method) {
  if (method != "notifications/cancelled" || env.ID || !env.Params) return true;
  std::string_view params = json::trimWhitespace(*env.Params);
  if (params.empty() || json::kindOf(params) != json::kind::object) return true;
  json::objectReader reader(params);
  std::string name;
  std::string_view value;
  rawJSON requestID;
  while (reader.next(name, value)) {
    if (name == "requestId") requestID = value;
  }
  if (!requestID) return true;
  const bool inFlight = ctx.calls().cancel(requestID);
  if (inFlight) ctx.log().event("cancel", {{"id", *requestID}});
  return inFlight;
}

// Notes which era the run takes part in, for the teardown.
void noteEra(relayContext& ctx, const routing& r) {
  if (r.envelope.modern) {
    ctx.markModernSeen();
  } else {
    ctx.markSessionUsed();
  }
}

// Makes the record of a message to forward; `owned` moves into it, or with
// `owned` empty the record borrows `borrowed` (the caller waits for it).
std::unique_ptr<forwardCall> newCall(relayContext& ctx, json::validString&& owned,
                                     json::validText borrowed, const routing& r) {
  auto call = std::make_unique<forwardCall>();
  call->owned = std::move(owned);
  call->message = call->owned.empty() ? borrowed : call->owned.view();
  jsonRPCEnvelope env;
  readEnvelope(call->message.text(), env);
  call->method = env.methodName();
  call->id = env.ID;
  call->modern = r.envelope.modern;
  call->wantsLog = r.envelope.logLevel.has_value();
  call->version = r.envelope.version;
  if (call->id) call->state = ctx.calls().add(call->id);
  std::shared_ptr<callState> state = call->state;
  call->notify = [&ctx, state](std::string line) {
    if (state && state->cancelled) return;
    ctx.writeOwned(oneLine(std::move(line)));
  };
  return call;
}

// The reply of a forwarded call, or nothing when the call was cancelled;
// the call is done and forgotten.
std::optional<std::string> settle(relayContext& ctx, const forwardCall& call, relayResult r) {
  ctx.calls().remove(call.id, call.state);
  if (call.state && call.state->cancelled) return std::nullopt;
  return replyTo(std::move(r), call);
}

// Replies made here are absent when empty: the handshake gives an empty text
// for a reply it could not write.
std::optional<std::string> nonEmpty(std::string reply) {
  if (reply.empty()) return std::nullopt;
  return reply;
}

}  // namespace

void handleJSONRPCMessage(relayContext& ctx, json::validText line) {
  std::vector<json::validText> members;
  bool present = false;
  if (json::readRawList(line, members, present) && present) {
    handleBatch(ctx, members);
    return;
  }
  if (std::optional<std::string> reply = handleSingleMessage(ctx, line)) {
    ctx.writeOwned(oneLine(std::move(*reply)));
  }
}

void handleBatch(relayContext& ctx, const std::vector<json::validText>& members) {
  if (members.empty()) {
    ctx.write(toErrorResponse(std::nullopt, invalidRequestCode, "Invalid Request"));
    return;
  }
  std::string array;
  bool any = false;
  for (json::validText member : members) {
    std::optional<std::string> reply = handleSingleMessage(ctx, member);
    if (!reply) continue;
    std::string compact;
    // A reply that cannot stand in the array (one that nests too deeply for
    // the array around it) is answered with an error in its place.
    if (!json::appendCompact(compact, *reply)) {
      jsonRPCEnvelope env;
      readEnvelope(member.text(), env);
      std::optional<std::string> error = marshalResponse(
          toErrorResponse(env.ID, internalErrorCode, std::string(unbatchableReplyMessage)));
      if (!error) continue;
      compact = std::move(*error);
    }
    array += any ? ',' : '[';
    array += compact;
    any = true;
  }
  if (!any) return;
  array += ']';
  ctx.writeRaw(array);
}

std::optional<std::string> handleSingleMessage(relayContext& ctx, json::validText message) {
  jsonRPCEnvelope env;
  readEnvelope(message.text(), env);
  std::string method = env.methodName();
  rawJSON id = env.ID;
  routing r = routeOf(env, method);
  if (r.to == route::forwarded && !noteCancellation(ctx, env, method)) r.to = route::dropped;
  if (r.to != route::dropped && r.to != route::unsendable) noteEra(ctx, r);
  switch (r.to) {
    case route::dropped:
      return std::nullopt;
    case route::initialize:
      if (!id) return std::nullopt;
      return nonEmpty(answerInitialize(ctx, id, env.Params));
    case route::ping:
      if (!id) return std::nullopt;
      return marshalled(toResultResponse(id, emptyResult{}));
    case route::toolsList:
      if (!id) return std::nullopt;
      return nonEmpty(answerToolsList(ctx, id));
    case route::discover:
      return answerDiscover(ctx, id);
    case route::modernToolsList:
      return answerModernToolsList(ctx, id);
    case route::refused:
    case route::unsendable:
      return std::move(r.refusal);
    case route::forwarded:
      break;
  }
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> reply;
  } w;
  // The message outlives the wait below, so the call borrows it.
  std::unique_ptr<forwardCall> call = newCall(ctx, json::validString(), message, r);
  call->done = [&ctx, &w](std::unique_ptr<forwardCall> call, relayResult result) {
    std::optional<std::string> reply = settle(ctx, *call, std::move(result));
    call.reset();
    std::lock_guard lock(w.mu);
    w.reply = std::move(reply);
    w.done = true;
    w.cv.notify_all();
  };
  startRelayToMCPServer(ctx, std::move(call));
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.done; });
  return std::move(w.reply);
}

bool forwardWithoutWaiting(relayContext& ctx, json::validText line,
                           std::function<void()> finished) {
  if (isBatch(line)) return false;
  json::validString copy(line);
  return forwardWithoutWaiting(ctx, std::move(copy), std::move(finished));
}

bool forwardWithoutWaiting(relayContext& ctx, json::validString&& line,
                           std::function<void()> finished) {
  if (isBatch(line.view())) return false;
  jsonRPCEnvelope env;
  readEnvelope(line.view().text(), env);
  // Messages without a method, replies from the agent among them, go the
  // usual way.
  if (!env.Method) return false;
  const std::string method = env.methodName();
  routing r = routeOf(env, method);
  if (r.to != route::forwarded) return false;
  // A cancellation that names no call in flight is dropped here.
  if (!noteCancellation(ctx, env, method)) {
    finished();
    return true;
  }
  noteEra(ctx, r);
  std::unique_ptr<forwardCall> call = newCall(ctx, std::move(line), {}, r);
  call->done = [&ctx, finished = std::move(finished)](std::unique_ptr<forwardCall> call,
                                                      relayResult result) {
    std::optional<std::string> reply = settle(ctx, *call, std::move(result));
    // The message is let go before its reply is written: a large call then
    // holds one of the two at a time here, not both.
    call.reset();
    if (reply) ctx.writeOwned(oneLine(std::move(*reply)));
    finished();
  };
  startRelayToMCPServer(ctx, std::move(call));
  return true;
}

// A ping is answered on the reading loop itself: its answer needs nothing
// but the line and never waits, and handing it to a thread would cost more
// than answering it.
bool answerPingAtOnce(relayContext& ctx, json::validText line, std::string& answered) {
  // Most lines are not pings; a method spelled with escapes is still
  // answered, by a task.
  const std::string_view text = line.text();
  if (text.size() > pingLineLimit || text.find("ping") == std::string_view::npos) {
    return false;
  }
  jsonRPCEnvelope env;
  if (!readEnvelope(text, env) || env.methodName() != "ping") return false;
  // An id with a carriage return in its white space would break the output
  // line; the dispatcher's own writing takes care of that rare case.
  if (env.ID && env.ID->find('\r') != std::string_view::npos) return false;
  std::optional<std::string> reply = handleSingleMessage(ctx, line);
  if (!reply) return true;
  if (!answered.empty()) answered += '\n';
  answered += *reply;
  return true;
}

jsonRPCResponse toUnavailableToolResponse(rawJSON id) {
  toolCallErrorResult result;
  result.Content.push_back(textContent{"text", std::string(desktopNotRunningMessage)});
  result.IsError = true;
  return toResultResponse(id, std::move(result));
}

}  // namespace quzel::relay
