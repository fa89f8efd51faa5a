// Forwarding one message to the desktop application's MCP endpoint, and the
// session teardown. Inside the relay module only, called by dispatch and the
// lifecycle; any thread, any number at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/http_client.h"
#include "json/json.h"
#include "relay/context.h"
#include "relay/era.h"
#include "relay/message.h"
#include "relay/records.h"

namespace quzel::relay {

enum class relayOutcome { outcomeReply, outcomeUnavailable, outcomeEmpty };

struct relayResult {
  relayOutcome outcome = relayOutcome::outcomeEmpty;
  std::string reply;  // only with outcomeReply
};

/// One message on its way to the desktop, and its answer on the way back:
/// the record that owns the message from the moment it is handed over until
/// `done` has run.
struct forwardCall {
  std::unique_ptr<inboundMessage> message;
  /// Set for requests while in flight: a cancellation marks it and aborts
  /// the exchange. Nothing more is written for a cancelled call.
  std::shared_ptr<callState> state;
  /// Receives each notification (progress, log messages) the desktop sends
  /// for the call before its answer, in order, on the HTTP client's thread.
  std::function<void(std::string line)> notify;
  /// Receives the call and its outcome, once and last, on the HTTP client's
  /// thread (or on the calling thread when nothing could be sent).
  std::function<void(std::unique_ptr<forwardCall>, relayResult)> done;
};

/// Sends `call` to the desktop endpoint in the desktop's own era, without
/// waiting: finding the desktop's era (once per run), building the request
/// for the pair of eras (see era.h), reading an event stream's
/// notifications and answer, and retrying once in the other era when the
/// desktop refused the request for its era. Then `call->done`.
void startRelayToMCPServer(relayContext& ctx, std::unique_ptr<forwardCall> call);

/// Forwards `message` with the id `id` and waits for its outcome: the
/// same path as `startRelayToMCPServer`, for callers that may wait.
relayResult relayToMCPServer(relayContext& ctx, json::validText message, rawJSON id);

using era::identityOutcome;
using era::identityResult;

/// What to send for a handshake-era `message` to a handshake-era desktop:
/// the agent's identity from the context put into params._meta (see
/// `era::withClientInfo`).
identityResult attachClientInfoTo(relayContext& ctx, json::validText message);

/// Whether a failure means the desktop endpoint cannot be reached: its name
/// does not resolve, no connection is made, or the connection is reset.
bool isConnectionFailure(const http::failure* f);

/// Ends the session with one DELETE, when a request went out in the
/// handshake era's session and the desktop is not of the current revision
/// (which has no sessions); at most once per run. Reports nothing but to the
/// diagnostics log, which is told `cause` ("eof", "signal").
void shutdown(relayContext& ctx, std::string_view cause = "eof");

}  // namespace quzel::relay
