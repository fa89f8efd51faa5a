// The protocol's two eras as the relay meets them. A request of the
// current revision (2026-07-28) carries its protocol version, client
// capabilities and identity in params._meta and gets results that say their
// type; a request of the handshake era relies on `initialize`. Here: telling
// them apart, checking the envelope, the answers the relay gives itself,
// what a client's message becomes for the desktop's era (`toDesktop`) and
// what the desktop's answer becomes for the client's era (`forClient`,
// `refusedForItsEra`, the probe's verdict). Every `_meta` edit the relay
// makes is made here. Pure functions on JSON bytes and what the caller
// knows; no state, no I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "relay/records.h"

namespace quzel::relay {

/// The protocol era a desktop speaks, once known.
enum class desktopEra { unknown, handshake, modern };

}  // namespace quzel::relay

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
/// The same from the value of params._meta itself (absent or not an object:
/// not modern).
envelope readMetaEnvelope(rawJSON meta);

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
/// `tools/list`, from the tool configuration, naming the relay as `server`.
std::string discoverReply(rawJSON id, const config::resolvedConfig& config,
                          const serverInfo& server);
std::string toolsListReply(rawJSON id, const config::resolvedConfig& config,
                           const serverInfo& server);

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

/// What is known, when a message goes out, of the desktop and of the agent.
struct desktopView {
  /// The era the request goes in: handshake or modern.
  desktopEra era = desktopEra::handshake;
  /// The version the handshake negotiated (for a handshake-era message).
  std::string negotiatedVersion;
  /// The agent's identity from its handshake, encoded, when known.
  std::optional<std::string> clientInfo;
};

/// One client message as the desktop is to get it.
struct desktopForm {
  enum class verdict {
    send,        // POST `body` (absent: the message's own bytes)
    nothing,     // nothing goes: the desktop has no use for the message
    cannotSend,  // no memory to rewrite the message: it is not sent
  };
  verdict what = verdict::send;
  std::optional<std::string> body;
  /// The protocol-version header's value.
  std::string version;
  /// The handshake era's session headers go with it (and no Mcp-Method).
  bool session = false;
  /// The Mcp-Name header's value (the current revision only).
  std::optional<std::string> name;
};

/// What a client's message (its bytes, method, id, params and `_meta`
/// envelope `meta`) becomes for the desktop seen as `desktop`:
/// - to a handshake-era desktop, a handshake-era message gets the agent's
///   identity in params._meta (the whole message re-encoded with sorted
///   members, see `json::appendWithMetaMember`), and a message of the
///   revision loses its envelope's version, capabilities and log level
///   (bytes otherwise kept);
/// - to a desktop of the revision, a message of the revision goes as it
///   came, a handshake-era request gets an envelope made from the
///   handshake, and a notification goes nowhere (a cancellation there is
///   the closed exchange).
desktopForm toDesktop(json::validText message, std::string_view method, rawJSON id, rawJSON params,
                      const envelope& meta, const desktopView& desktop);

/// What became of a message given to `withClientInfo`.
enum class identityOutcome {
  outcomeSendBytes,      // send `bytes`: the message with the identity in it
  outcomeSendUnchanged,  // send the message as it came
  outcomeCannotHandle,   // no memory to re-encode the message: send nothing
};

struct identityResult {
  identityOutcome outcome = identityOutcome::outcomeSendUnchanged;
  std::string bytes;  // only with outcomeSendBytes
};

/// `message` with the encoded identity `clientInfo` put into params._meta
/// (re-encoded as `json::appendWithMetaMember` does) when one is given and
/// the message allows it (an object whose "params" is an object); unchanged
/// otherwise, and when it holds a number too large for a double. Never
/// throws.
identityResult withClientInfo(json::validText message,
                              const std::optional<std::string>& clientInfo);

/// The desktop's answer (a reply, absent for none) made fit for a client:
/// for a client of the revision stamped (`stampForModernClient`), for a
/// handshake-era client an "input_required" result turned into an error.
std::string forClient(std::string reply, bool modernClient, std::string_view method, rawJSON id);

/// Whether a notification the desktop sends during a call goes on to the
/// client: progress and log messages, log messages to a client of the
/// revision only when its envelope asked for them.
bool relaysNotification(std::string_view method, const envelope& client);

/// Whether the desktop's refusal (`status`, `body`) of a request sent in
/// the era `spoken` means that it speaks the other era. A desktop of the
/// revision refuses a handshake-era request with one of the revision's own
/// errors: an unsupported protocol version, headers that disagree with the
/// body, or a missing `_meta` envelope. A handshake-era desktop refuses a
/// request of the revision before reading it: with its transport's error,
/// which answers no request, or with a body that holds no JSON-RPC error at
/// all. Every other error is the desktop's own answer to the request.
bool refusedForItsEra(desktopEra spoken, int status, std::string_view body);

/// The probe that finds the desktop's era: a server/discover request in the
/// revision's form, and its headers' method and version.
std::string probeBody();
inline constexpr std::string_view probeMethod = "server/discover";

/// The era the probe's answer shows: a discovery result that lists the
/// revision means the revision, any other clear answer the handshake era,
/// and a failure or a server error leaves it unknown.
desktopEra probeVerdict(bool failed, int status, std::string_view body);

/// The Mcp-Name header value for `method`: params.name for tools/call and
/// prompts/get, params.uri for resources/read, in the form
/// =?base64?...?= when it is not plain printable ASCII; absent for other
/// methods or when the member is not a string.
std::optional<std::string> mcpNameHeader(std::string_view method, rawJSON params);

}  // namespace quzel::relay::era
