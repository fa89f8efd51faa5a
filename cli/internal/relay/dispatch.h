// Routing of every message from the agent: answered here, dropped, or
// forwarded to the desktop endpoint. Inside the relay module only, called by
// the reading loop and its tasks; any thread, any number at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "relay/context.h"
#include "relay/records.h"

namespace quzel::relay {

inline constexpr std::string_view desktopNotRunningMessage =
    "Quzel Desktop isn't running. Tell the user to open it, then end your "
    "turn. Don't launch Quzel Desktop yourself.";

/// Handles one valid input line (a message or a batch); writes at most one
/// output line.
void handleJSONRPCMessage(relayContext& ctx, json::validText line);

/// Answers `line` at once when it is a handshake-era ping, the one message
/// whose answer needs nothing but the line: the reply, if any, is added to
/// `answered` as one more line (for the reading loop to write with others).
/// False, having done nothing, for every other line.
bool answerPingAtOnce(relayContext& ctx, json::validText line, std::string& answered);

/// Handles one valid input line that is a single message to forward without
/// waiting for the desktop's answer: its reply is written, and then
/// `finished` called, on the HTTP client's thread when the answer has come.
/// Returns false, having done nothing, for every other line (a batch, or a
/// message answered or dropped here), which `handleJSONRPCMessage` takes.
bool forwardWithoutWaiting(relayContext& ctx, json::validText line, std::function<void()> finished);

/// The same, taking over `line` when it returns true; when it returns false
/// `line` is left as it was.
bool forwardWithoutWaiting(relayContext& ctx, json::validString&& line,
                           std::function<void()> finished);

/// Handles the members of one batch in order; writes at most one line.
void handleBatch(relayContext& ctx, const std::vector<json::validText>& members);

/// The reply to one message, or absent; writes nothing itself.
std::optional<std::string> handleSingleMessage(relayContext& ctx, json::validText message);

/// The tool result that tells the agent the desktop application isn't
/// running.
jsonRPCResponse toUnavailableToolResponse(rawJSON id);

}  // namespace quzel::relay
