// Helpers shared by the tests that drive a relay: the lines an agent sends
// and gets, the environment a relay under test runs in, and reading its
// output. Test code only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "testutil/child_process.h"
#include "testutil/environment.h"
#include "testutil/scripted_server.h"

namespace quzel::testutil {

/// The text of the tool result that says the desktop isn't running.
inline constexpr std::string_view kNotRunning =
    "Quzel Desktop isn't running. Tell the user to open it, then end your turn. "
    "Don't launch Quzel Desktop yourself.";

/// The instructions when no source of the configuration answers (and the
/// origin is not a development one).
inline constexpr std::string_view kFallbackInstructions =
    "Quzel MCP tools were unable to be discovered. You MUST tell the user that Quzel MCP "
    "tools could not be discovered and they should try restarting Quzel and their agent "
    "harness, then try again.";

/// `text`, which must be valid JSON, as the relay's functions take it; the
/// view is of `text`'s bytes. Invalid text is a fault of the test itself,
/// which ends it at once.
inline json::validText validJSON(std::string_view text) {
  std::optional<json::validText> v = json::validate(text);
  if (!v) std::abort();
  return *v;
}

/// The version the build was configured with, which the binary reports and
/// the handshake announces.
std::string_view builtVersion();

/// The reply to initialize: `id` and the instructions as JSON text, the
/// negotiated protocol `version`, and the tools capability.
std::string initializeReply(std::string_view id, std::string_view version,
                            std::string_view instructionsJSON);

/// A request line: {"jsonrpc":"2.0","id":ID,"method":METHOD,"params":{"name":"x"}}.
std::string call(int id, std::string_view method = "tools/call");
/// {"jsonrpc":"2.0","id":ID,"result":VALUE}
std::string result(int id, std::string_view value = "{}");
/// {"jsonrpc":"2.0","id":ID,"error":{"code":-32603,"message":MESSAGE}}; the
/// message is placed as given (escape it yourself).
std::string errorReply(int id, std::string_view message);
/// The tool result that says the desktop isn't running, for `id`.
std::string notRunningTool(int id);
/// The number after the first "id": in `body`; -1 when there is none.
int idIn(std::string_view body);

/// An origin where nothing listens; 127.0.0.2 is loopback but not a
/// development origin, so the fallback instructions are the ordinary ones.
std::string noOrigin();
/// The environment of a relay under test: its desktop and origin, and every
/// proxy variable and the diagnostics log cleared, so that the host's
/// settings play no part.
std::vector<std::string> relayEnv(const std::string& desktop, const std::string& origin);

/// The number of requests with `method` that `server` received.
std::size_t countMethod(const scriptedServer& server, std::string_view method);

/// Every output line of `relay` until `n` have come or `limit` passed.
std::vector<std::string> readLines(childProcess& relay, std::size_t n,
                                   std::chrono::milliseconds limit);
/// One output line that may be very long, read without scanning it again
/// and again; absent when `limit` passed.
std::optional<std::string> readLongLine(childProcess& relay, std::chrono::milliseconds limit);
/// Writes `bytes` to the relay in pieces of 1 MiB.
void writeInPieces(childProcess& relay, std::string_view bytes);

/// From /proc: the threads of process `pid`, and its resident and peak
/// resident size in KiB; 0 when they cannot be read.
int threadsOf(int pid);
long residentKiB(int pid);
long peakResidentKiB(int pid);

}  // namespace quzel::testutil
