#include "relay/dispatch.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "relay/era.h"
#include "relay/forwarding.h"
#include "relay/handshake.h"

namespace quzel::relay {
namespace {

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

// Receives the one reply of a single message (absent for none), once.
using outcomeSink = std::function<void(std::optional<std::string> reply)>;

// The reply to a forwarded message, from what its forwarding gave, in the
// shape its client's era asks for.
std::optional<std::string> replyTo(relayResult r, const inboundMessage& m) {
  const rawJSON id = m.env.ID;
  if (!id) return std::nullopt;
  std::optional<std::string> reply;
  switch (r.outcome) {
    case relayOutcome::outcomeReply:
      reply = std::move(r.reply);
      break;
    case relayOutcome::outcomeUnavailable:
      if (m.method == "tools/call") {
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
  return era::forClient(std::move(*reply), m.meta.modern, m.method, id);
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
  std::string refusal;  // with route::refused
};

routing routeOf(const inboundMessage& m) {
  routing r;
  const std::string_view method = m.method;
  const rawJSON id = m.env.ID;
  // Replies from the agent (a result or an error without a method).
  if (m.isReply()) {
    r.to = route::dropped;
    return r;
  }
  // Refused before anything else: nothing goes to the desktop for it, not
  // even a teardown (a notification is dropped).
  if (breaksHeaderLine(method)) {
    r.to = id ? route::unsendable : route::dropped;
    if (id) r.refusal = era::errorReply(id, invalidRequestCode, brokenMethodMessage);
    return r;
  }
  if (m.meta.modern) {
    if (!id) {
      if (era::removedNotification(method)) r.to = route::dropped;
      return r;
    }
    if (std::optional<std::string> error = era::envelopeError(id, m.meta)) {
      r.to = route::refused;
      r.refusal = std::move(*error);
    } else if (era::removedMethod(method)) {
      r.to = route::refused;
      r.refusal = era::errorReply(id, era::methodNotFoundCode, "Method not found");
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
bool noteCancellation(relayContext& ctx, const inboundMessage& m) {
  if (m.method != "notifications/cancelled" || m.env.ID || !m.env.Params) return true;
  std::string_view params = json::trimWhitespace(*m.env.Params);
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
void noteEra(relayContext& ctx, const inboundMessage& m) {
  if (m.meta.modern) {
    ctx.markModernSeen();
  } else {
    ctx.markSessionUsed();
  }
}

// Replies made here are absent when empty: the handshake gives an empty text
// for a reply it could not write.
std::optional<std::string> nonEmpty(std::string reply) {
  if (reply.empty()) return std::nullopt;
  return reply;
}

// Forwards `m`; `outcome` gets its reply, or nothing when the call was
// cancelled or is a notification. The call is in the registry, for
// cancellations, from here until its outcome.
void forward(relayContext& ctx, std::unique_ptr<inboundMessage> m, outcomeSink outcome) {
  auto call = std::make_unique<forwardCall>();
  call->message = std::move(m);
  const rawJSON id = call->message->env.ID;
  if (id) call->state = ctx.calls().add(id);
  call->notify = [&ctx, state = call->state](std::string line) {
    if (state && state->cancelled) return;
    ctx.writeLine(std::move(line));
  };
  call->done = [&ctx, outcome = std::move(outcome)](std::unique_ptr<forwardCall> call,
                                                    relayResult result) {
    ctx.calls().remove(call->message->env.ID, call->state);
    std::optional<std::string> reply;
    if (!call->state || !call->state->cancelled) reply = replyTo(std::move(result), *call->message);
    // The message is let go before its reply is written: a large call then
    // holds one of the two at a time here, not both.
    call.reset();
    outcome(std::move(reply));
  };
  startRelayToMCPServer(ctx, std::move(call));
}

// Handles one message; `outcome` gets its reply (or nothing) once: here for
// what is answered or dropped here, when the desktop answers for the rest.
void handleSingle(relayContext& ctx, std::unique_ptr<inboundMessage> m, outcomeSink outcome) {
  routing r = routeOf(*m);
  if (r.to == route::forwarded && !noteCancellation(ctx, *m)) r.to = route::dropped;
  if (r.to != route::dropped && r.to != route::unsendable) noteEra(ctx, *m);
  const rawJSON id = m->env.ID;
  switch (r.to) {
    case route::dropped:
      outcome(std::nullopt);
      return;
    case route::initialize:
      outcome(id ? nonEmpty(answerInitialize(ctx, id, m->env.Params)) : std::nullopt);
      return;
    case route::ping:
      outcome(id ? marshalled(toResultResponse(id, emptyResult{})) : std::nullopt);
      return;
    case route::toolsList:
      outcome(id ? nonEmpty(answerToolsList(ctx, id)) : std::nullopt);
      return;
    case route::discover:
      outcome(answerDiscover(ctx, id));
      return;
    case route::modernToolsList:
      outcome(answerModernToolsList(ctx, id));
      return;
    case route::refused:
    case route::unsendable:
      outcome(std::move(r.refusal));
      return;
    case route::forwarded:
      forward(ctx, std::move(m), std::move(outcome));
      return;
  }
}

// One batch on its way: its members are handled one at a time, in order,
// each once the one before has its outcome, and their replies are gathered
// in member order into one array, written when the last member ends. A
// member answered here ends at once and the next follows in the same loop;
// one forwarded resumes the batch from its outcome, on the HTTP client's
// thread. Shared by the batch's loop and the outcome in flight.
class batchRun : public std::enable_shared_from_this<batchRun> {
 public:
  batchRun(relayContext& ctx, std::unique_ptr<inboundMessage> line,
           std::vector<json::validText> members, std::function<void()> finished)
      : ctx_(ctx),
        line_(std::move(line)),
        members_(std::move(members)),
        finished_(std::move(finished)),
        slots_(members_.size()) {}

  // Handles members from the next one on until one goes to the desktop, or
  // writes the batch's reply once none is left.
  void step() {
    while (next_ < members_.size()) {
      const std::size_t i = next_++;
      auto m = std::make_unique<inboundMessage>(json::validString(members_[i]));
      std::optional<std::string> id;
      if (m->env.ID) id.emplace(*m->env.ID);
      {
        std::lock_guard lock(mu_);
        stepping_ = true;
        endedInStep_ = false;
      }
      handleSingle(
          ctx_, std::move(m),
          [self = shared_from_this(), i, id = std::move(id)](std::optional<std::string> reply) {
            self->put(i, std::move(reply), id);
            self->resume();
          });
      std::lock_guard lock(mu_);
      stepping_ = false;
      // Gone to the desktop: its outcome resumes the batch.
      if (!endedInStep_) return;
    }
    writeReply();
  }

 private:
  // A member's outcome: within `step`, which goes on by itself; later (on
  // the HTTP client's thread), the batch goes on on a task, where a member
  // may wait for the tool configuration.
  void resume() {
    {
      std::lock_guard lock(mu_);
      if (stepping_) {
        endedInStep_ = true;
        return;
      }
    }
    tasks::task rest = [self = shared_from_this()] { self->step(); };
    if (!ctx_.tasks().run(std::move(rest))) rest();
  }

  // The reply of member `i` (whose id is `id`), compacted to stand in the
  // array.
  void put(std::size_t i, std::optional<std::string> reply, const std::optional<std::string>& id) {
    if (!reply) return;
    std::string& slot = slots_[i];
    // A reply that cannot stand in the array (one that nests too deeply for
    // the array around it) is answered with an error in its place.
    if (!json::appendCompact(slot, *reply)) {
      const rawJSON idView = id ? rawJSON(*id) : std::nullopt;
      slot = marshalResponse(
                 toErrorResponse(idView, internalErrorCode, std::string(unbatchableReplyMessage)))
                 .value_or(std::string());
    }
  }

  void writeReply() {
    std::string array;
    for (const std::string& slot : slots_) {
      if (slot.empty()) continue;
      array += array.empty() ? '[' : ',';
      array += slot;
    }
    if (!array.empty()) {
      array += ']';
      ctx_.writeLine(std::move(array));
    }
    finished_();
  }

  relayContext& ctx_;
  const std::unique_ptr<inboundMessage> line_;  // holds the members' bytes
  const std::vector<json::validText> members_;
  std::function<void()> finished_;
  std::vector<std::string> slots_;  // empty: no reply
  std::size_t next_ = 0;
  std::mutex mu_;
  bool stepping_ = false;
  bool endedInStep_ = false;
};

void handleBatch(relayContext& ctx, std::unique_ptr<inboundMessage> line,
                 std::function<void()> finished) {
  std::vector<json::validText> members;
  bool present = false;
  json::readRawList(line->text(), members, present);
  if (members.empty()) {
    ctx.write(toErrorResponse(std::nullopt, invalidRequestCode, "Invalid Request"));
    finished();
    return;
  }
  std::make_shared<batchRun>(ctx, std::move(line), std::move(members), std::move(finished))->step();
}

}  // namespace

void handleJSONRPCMessage(relayContext& ctx, std::unique_ptr<inboundMessage> line,
                          std::function<void()> finished) {
  if (line->batch) {
    handleBatch(ctx, std::move(line), std::move(finished));
    return;
  }
  handleSingle(ctx, std::move(line),
               [&ctx, finished = std::move(finished)](std::optional<std::string> reply) {
                 if (reply) ctx.writeLine(std::move(*reply));
                 finished();
               });
}

bool mayWait(const inboundMessage& line) {
  if (line.batch) return true;
  if (!line.env.ID) return false;
  switch (routeOf(line).to) {
    case route::initialize:
    case route::toolsList:
    case route::discover:
    case route::modernToolsList:
      return true;
    default:
      return false;
  }
}

jsonRPCResponse toUnavailableToolResponse(rawJSON id) {
  toolCallErrorResult result;
  result.Content.push_back(textContent{"text", std::string(desktopNotRunningMessage)});
  result.IsError = true;
  return toResultResponse(id, std::move(result));
}

}  // namespace quzel::relay
