// The protocol's two eras as the relay meets them. A request of the
// current revision (2026-07-28) carries its protocol version, client
// capabilities and identity in params._meta and gets results that say their
// type; a request of the handshake era relies on `initialize`. Here: telling
// them apart, checking the envelope, the answers the relay gives itself, and
// the edits that carry a message or a reply from one era to the other. Pure
// functions on JSON bytes; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "relay/records.h"

namespace quzel::relay::era {

inline constexpr std::string_view modernVersion = "2026-07-28";
inline constexpr std::string_view protocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view clientCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view clientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view logLevelKey = "io.modelcontextprotocol/logLevel";
/// The version the relay names to a handshake-era desktop for a modern
/// client's request.
inline constexpr std::string_view legacyDesktopVersion = "2025-11-25";

inline constexpr std::int64_t methodNotFoundCode = -32601;
inline constexpr std::int64_t invalidParamsCode = -32602;
inline constexpr std::int64_t unsupportedVersionCode = -32022;

/// What params._meta says about a message's era.
struct envelope {
  /// The protocol-version key is present: the message is of the current
  /// revision, whatever else is wrong with it.
  bool modern = false;
  std::string version;   // the key's text, when it is a string
  rawJSON capabilities;  // the raw values, absent when missing
  rawJSON clientInfo;
  rawJSON logLevel;
};

/// Reads the envelope from a message's params (absent or not an object:
/// not modern).
envelope readEnvelope(rawJSON params);

/// The error reply (-32602 for a missing or malformed key, -32022 for a
/// version the relay does not serve) for a modern request, or absent when
/// the envelope is sound.
std::optional<std::string> envelopeError(rawJSON id, const envelope& e);

/// Request methods the revision removed (ping, logging/setLevel, resource
/// subscriptions, tasks, initialize), answered -32601 for modern requests.
bool removedMethod(std::string_view method);
/// Notifications that mean nothing any more and are dropped.
bool removedNotification(std::string_view method);

/// A JSON-RPC error reply with `code` and `message` (and raw `data` when
/// given).
std::string errorReply(rawJSON id, std::int64_t code, std::string_view message,
                       std::optional<std::string_view> data = std::nullopt);

/// The relay's own answers to `server/discover` and to a modern
/// `tools/list`, from the tool configuration.
std::string discoverReply(rawJSON id, const config::resolvedConfig& config);
std::string toolsListReply(rawJSON id, const config::resolvedConfig& config);

/// `message` with its params._meta edited: the members named in `remove`
/// left out and `add` (name and raw value pairs) put in, the rest byte for
/// byte. params and _meta are made when missing (and something is added).
/// Absent when there is nothing to change or the message cannot take the
/// change (not an object, params not an object).
struct member {
  std::string_view name;
  std::string value;  // raw JSON
};
std::optional<std::string> withMetaEdited(std::string_view message,
                                          const std::vector<std::string_view>& remove,
                                          const std::vector<member>& add);

/// A reply from the desktop made fit for a modern client: a result gets
/// "resultType":"complete" when it says no type (an "input_required"
/// result keeps its own), and the cache hints when `method` is cacheable
/// and they are missing; an error with code -32002 gets -32602. Other
/// replies stay as they are.
std::string stampForModernClient(std::string reply, std::string_view method);

/// For a handshake-era client: a result that asks for more input (which
/// such a client cannot give) becomes an error reply; absent for every
/// other reply.
std::optional<std::string> inputRequiredAsError(std::string_view reply, rawJSON id);

/// The Mcp-Name header value for `method`: params.name for tools/call and
/// prompts/get, params.uri for resources/read, in the form
/// =?base64?...?= when it is not plain printable ASCII; absent for other
/// methods or when the member is not a string.
std::optional<std::string> mcpNameHeader(std::string_view method, rawJSON params);

}  // namespace quzel::relay::era
