// Routing of every message from the agent: answered here, dropped, or
// forwarded to the desktop endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/context.h"
#include "relay/records.h"

namespace quzel::relay {

inline constexpr std::string_view desktopNotRunningMessage =
    "Quzel Desktop isn't running. Tell the user to open it, then end your "
    "turn. Don't launch Quzel Desktop yourself.";

/// Handles one valid input line (a message or a batch); writes at most one
/// output line.
void handleJSONRPCMessage(relayContext& ctx, std::string_view line);

/// Handles the members of one batch in order; writes at most one line.
void handleBatch(relayContext& ctx, const std::vector<std::string_view>& members);

/// The reply to one message, or absent; writes nothing itself.
std::optional<std::string> handleSingleMessage(relayContext& ctx,
                                               std::string_view message);

/// The tool result that tells the agent the desktop application isn't
/// running.
jsonRPCResponse toUnavailableToolResponse(rawJSON id);

}  // namespace quzel::relay
