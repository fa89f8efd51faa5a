// Routing of every message from the agent: answered here, dropped, or
// forwarded to the desktop endpoint. Inside the relay module only, called by
// the reading loop and its tasks; any thread, any number at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "relay/context.h"
#include "relay/message.h"
#include "relay/records.h"

namespace quzel::relay {

inline constexpr std::string_view desktopNotRunningMessage =
    "Quzel Desktop isn't running. Tell the user to open it, then end your "
    "turn. Don't launch Quzel Desktop yourself.";

/// Handles one valid input line, read once into `line` (a message or a
/// batch): answers it here, drops it, or forwards it (each batch member as
/// a single message would be) without waiting for the desktop. Writes at
/// most one output line for it (before which a forwarded call's
/// notifications), then runs `finished`: at once for what is answered here,
/// on the HTTP client's thread once the last answer has come for the rest.
/// The answers made from the tool configuration (initialize, tools/list,
/// server/discover) may wait for it; see `mayWait`.
void handleJSONRPCMessage(relayContext& ctx, std::unique_ptr<inboundMessage> line,
                          std::function<void()> finished);

/// Whether handling `line` may wait on this thread (for the tool
/// configuration): a batch, or a request answered from the configuration.
/// The reading loop hands such lines to a task and handles the rest itself.
bool mayWait(const inboundMessage& line);

/// The tool result that tells the agent the desktop application isn't
/// running.
jsonRPCResponse toUnavailableToolResponse(rawJSON id);

}  // namespace quzel::relay
