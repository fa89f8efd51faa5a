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
  /// The agent's bytes, known to be valid JSON: `owned`, or the caller's
  /// own while it waits for `done`.
  json::validText message;
  json::validString owned;
  std::string method;  // its method name
  rawJSON id;          // a view into `message`; absent for a notification
  /// The message is of the current revision: its client speaks it (see
  /// era.h), `version` is its envelope's version and `wantsLog` tells that
  /// it asked for log messages.
  bool modern = false;
  bool wantsLog = false;
  std::string version;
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
/// for the pair of eras, reading an event stream's notifications and
/// answer, and retrying once in the other era when the desktop refused the
/// request for its era. Then `call->done`.
void startRelayToMCPServer(relayContext& ctx, std::unique_ptr<forwardCall> call);

/// POSTs `message` (of the handshake era) and classifies the answer,
/// waiting for it: `startRelayToMCPServer` and a wait.
relayResult relayToMCPServer(relayContext& ctx, json::validText message, rawJSON id);

enum class identityOutcome {
  outcomeSendBytes,      // send `bytes`: the message with the identity in it
  outcomeSendUnchanged,  // send the message as it came
  outcomeCannotHandle,   // no memory to re-encode the message: send nothing
};

struct identityResult {
  identityOutcome outcome = identityOutcome::outcomeSendUnchanged;
  std::string bytes;  // only with outcomeSendBytes
};

/// What to send for `message`: the identity put into params._meta when one
/// is known and the message allows it (an object whose "params" is an
/// object); the message unchanged otherwise, and when it holds a number too
/// large for a double. Never throws.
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
