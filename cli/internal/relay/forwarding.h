// Forwarding one message to the desktop application's MCP endpoint, and the
// session teardown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/http_client.h"
#include "relay/context.h"
#include "relay/records.h"

namespace quzel::relay {

enum class relayOutcome { outcomeReply, outcomeUnavailable, outcomeEmpty };

struct relayResult {
  relayOutcome outcome = relayOutcome::outcomeEmpty;
  std::string reply;  // only with outcomeReply
};

/// POSTs `message` to the desktop endpoint and classifies the answer. `id` is
/// the message's id, absent for a notification. Blocks until the exchange
/// has ended.
relayResult relayToMCPServer(relayContext& ctx, std::string_view message,
                             rawJSON id);

/// Like `relayToMCPServer`, without waiting: `done` gets the result on the
/// HTTP client's own thread (or on this one, before the call returns, when
/// the request cannot go out). `message` and `id` must stay valid until
/// `done` has been called.
void startRelayToMCPServer(relayContext& ctx, std::string_view message,
                           rawJSON id, std::function<void(relayResult)> done);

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
/// object); the message unchanged otherwise, and when it is not valid JSON
/// or holds a number too large for a double. Never throws.
identityResult attachClientInfoTo(relayContext& ctx, std::string_view message);

/// Whether a failure means the desktop endpoint cannot be reached.
bool isConnectionFailure(const http::failure* f);

/// Whether the failure's OS error is ECONNRESET or ECONNABORTED.
bool isConnectionResetError(const http::failure* f);

/// Ends the session with one DELETE; reports nothing.
void shutdown(relayContext& ctx);

}  // namespace quzel::relay
