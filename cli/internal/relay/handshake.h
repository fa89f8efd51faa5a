// The requests the relay answers itself: initialize and tools/list. Inside
// the relay module only, called by dispatch; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "relay/context.h"
#include "relay/records.h"

namespace quzel::relay {

inline constexpr std::string_view latestProtocolVersion = "2025-11-25";
inline constexpr std::string_view serverName = "quzel-desktop";

/// The version of this build, the one "quzel --version" prints.
std::string_view cliVersion();

/// The relay as it names itself to clients: `serverName` and `cliVersion`.
serverInfo relayServerInfo();

/// `requested` when it is one of the supported versions, else the latest.
std::string_view negotiateProtocolVersion(std::string_view requested);

initializeResult buildInitializeResult(std::string_view requested,
                                       const config::resolvedConfig& config);

/// Stores the version and identity, resolves the configuration and gives the
/// reply bytes (empty when the reply cannot be written, which the ids that
/// reading a message gives never cause).
std::string answerInitialize(relayContext& ctx, rawJSON id, rawJSON params);

/// The reply bytes with the configured tools (empty as above).
std::string answerToolsList(relayContext& ctx, rawJSON id);

/// How long a request of the current revision that the relay answers from
/// the tool configuration waits for it: some clients give their first
/// request a second in all. Past it, the answer carries the fallback.
inline constexpr std::chrono::milliseconds modernConfigWait{500};

/// The answers to server/discover and to tools/list of the current
/// revision (see era.h), from the configuration as far as it comes within
/// `modernConfigWait`.
std::string answerDiscover(relayContext& ctx, rawJSON id);
std::string answerModernToolsList(relayContext& ctx, rawJSON id);

}  // namespace quzel::relay
