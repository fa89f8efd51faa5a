#include "relay/dispatch.h"

#include <functional>
#include <memory>
#include <new>

#include "json/json.h"
#include "relay/forwarding.h"
#include "relay/handshake.h"

namespace quzel::relay {
namespace {

constexpr std::string_view emptyResponseMessage = "Empty response from Quzel MCP server";
constexpr std::string_view unbatchableReplyMessage =
    "The reply cannot be placed in the batch: it nests too deeply";

std::optional<std::string> marshalled(const jsonRPCResponse& r) {
  return marshalResponse(r);
}

// The stdio transport carries one message per line, so a reply that the
// desktop application pretty-printed, or ended with a line feed, would reach
// the agent in pieces. Such a reply loses its white space outside strings;
// every other reply goes out byte for byte.
std::string oneLine(std::string reply) {
  if (reply.find_first_of("\r\n") == std::string::npos) return reply;
  std::string stripped;
  if (json::appendStripped(stripped, reply)) return stripped;
  // Not JSON (nothing the desktop endpoint hands on is): the line breaks
  // alone go, so that the output stays one line.
  std::erase_if(reply, [](char c) { return c == '\r' || c == '\n'; });
  return reply;
}

// The reply to a forwarded message, from what its forwarding gave.
std::optional<std::string> replyTo(relayResult r, rawJSON id, std::string_view method) {
  if (!id) return std::nullopt;
  switch (r.outcome) {
    case relayOutcome::outcomeReply:
      return std::move(r.reply);
    case relayOutcome::outcomeUnavailable:
      if (method == "tools/call") return marshalled(toUnavailableToolResponse(id));
      return marshalled(toErrorResponse(id, internalErrorCode,
                                        std::string(desktopNotRunningMessage)));
    case relayOutcome::outcomeEmpty:
      break;
  }
  return marshalled(
      toErrorResponse(id, internalErrorCode, std::string(emptyResponseMessage)));
}

std::optional<std::string> forward(relayContext& ctx, std::string_view message,
                                   rawJSON id, std::string_view method) {
  return replyTo(relayToMCPServer(ctx, message, id), id, method);
}

// Where a single message goes: answered here, dropped, or forwarded.
enum class route { dropped, initialize, ping, toolsList, forwarded };

route routeOf(const jsonRPCEnvelope& env, std::string_view method) {
  // Replies from the agent (a result or an error without a method).
  if (!env.Method && (env.Result || env.Error)) return route::dropped;
  if (method == "notifications/initialized") return route::dropped;
  if (method == "initialize") return route::initialize;
  if (method == "ping") return route::ping;
  if (method == "tools/list") return route::toolsList;
  return route::forwarded;
}

// A message being forwarded by `forwardWithoutWaiting`, owned until its
// reply has been written.
struct forwardedMessage {
  std::string message;
  std::string method;
  rawJSON id;
  std::function<void()> finished;
};

// Replies made here are absent when empty: the handshake gives an empty text
// for a reply it could not write.
std::optional<std::string> nonEmpty(std::string reply) {
  if (reply.empty()) return std::nullopt;
  return reply;
}

}  // namespace

void handleJSONRPCMessage(relayContext& ctx, std::string_view line) {
  std::vector<std::string_view> members;
  bool present = false;
  if (json::readRawList(line, members, present) && present) {
    handleBatch(ctx, members);
    return;
  }
  if (std::optional<std::string> reply = handleSingleMessage(ctx, line)) {
    ctx.writeRaw(oneLine(std::move(*reply)));
  }
}

void handleBatch(relayContext& ctx, const std::vector<std::string_view>& members) {
  if (members.empty()) {
    ctx.write(toErrorResponse(std::nullopt, invalidRequestCode, "Invalid Request"));
    return;
  }
  std::string array;
  bool any = false;
  for (std::string_view member : members) {
    std::optional<std::string> reply = handleSingleMessage(ctx, member);
    if (!reply) continue;
    std::string compact;
    // A reply that cannot stand in the array (one that nests too deeply for
    // the array around it) is answered with an error in its place.
    if (!json::appendCompact(compact, *reply)) {
      jsonRPCEnvelope env;
      readEnvelope(member, env);
      std::optional<std::string> error = marshalResponse(toErrorResponse(
          env.ID, internalErrorCode, std::string(unbatchableReplyMessage)));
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

std::optional<std::string> handleSingleMessage(relayContext& ctx,
                                               std::string_view message) {
  jsonRPCEnvelope env;
  readEnvelope(message, env);
  std::string method = env.methodName();
  rawJSON id = env.ID;
  switch (routeOf(env, method)) {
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
    case route::forwarded:
      break;
  }
  return forward(ctx, message, id, method);
}

bool forwardWithoutWaiting(relayContext& ctx, std::string_view line,
                           std::function<void()> finished) {
  // A batch is answered as one line once all its members have been handled.
  if (line.empty() || line.front() == '[') return false;
  std::string copy(line);
  return forwardWithoutWaiting(ctx, std::move(copy), std::move(finished));
}

bool forwardWithoutWaiting(relayContext& ctx, std::string&& line,
                           std::function<void()> finished) {
  if (line.empty() || line.front() == '[') return false;
  auto m = std::make_unique<forwardedMessage>();
  m->message.swap(line);
  // Handed back untouched when the message is not forwarded from here.
  auto giveBack = [&] {
    line.swap(m->message);
    return false;
  };
  jsonRPCEnvelope env;
  readEnvelope(m->message, env);
  // Messages without a method, replies from the agent among them, go the
  // usual way.
  if (!env.Method) return giveBack();
  m->method = env.methodName();
  if (routeOf(env, m->method) != route::forwarded) return giveBack();
  m->id = env.ID;
  m->finished = std::move(finished);
  forwardedMessage* owned = m.release();
  try {
    startRelayToMCPServer(ctx, owned->message, owned->id, [&ctx, owned](relayResult r) {
      std::unique_ptr<forwardedMessage> m(owned);
      if (std::optional<std::string> reply = replyTo(std::move(r), m->id, m->method)) {
        ctx.writeRaw(oneLine(std::move(*reply)));
      }
      std::function<void()> finished = std::move(m->finished);
      m.reset();
      finished();
    });
  } catch (const std::bad_alloc&) {
    // Memory ran out while the request was being made, before anything was
    // started: the message goes back to the caller, who answers it.
    std::unique_ptr<forwardedMessage> back(owned);
    line.swap(back->message);
    throw;
  }
  return true;
}

jsonRPCResponse toUnavailableToolResponse(rawJSON id) {
  toolCallErrorResult result;
  result.Content.push_back(textContent{"text", std::string(desktopNotRunningMessage)});
  result.IsError = true;
  return toResultResponse(id, std::move(result));
}

}  // namespace quzel::relay
