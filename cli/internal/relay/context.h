// The relay's one record: what it settles at start, its HTTP clients, the
// tool configuration cache, the output, and the handshake state. Inside the
// relay module only (its entry is lifecycle.h). Made once at start; its
// members may then be used from any thread, each guarding its own state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "diag/diag.h"
#include "httpc/http_client.h"
#include "relay/calls.h"
#include "relay/output.h"
#include "tasks/tasks.h"
#include "relay/records.h"

namespace quzel::relay {

inline constexpr std::string_view defaultProtocolVersion = "2025-03-26";
inline constexpr std::string_view defaultDesktopBase = "http://127.0.0.1:29979";

/// A session identifier: 16 random bytes as a version-4 UUID in lower case.
std::string newUUIDv4();
/// QUZEL_ORIGIN when set and not empty, else the build's default origin.
std::string clientOrigin();
/// QUZEL_DESKTOP_URL without one final "/" when set and not empty, else
/// "http://127.0.0.1:29979".
std::string desktopBaseURL();
/// QUZEL_LOG: where the diagnostics log goes (empty: nowhere).
std::string logSetting();

/// What a relay context is built from. The defaults are the relay's own;
/// tests shorten the limits and redirect the output.
struct relaySettings {
  std::string sessionID;
  std::string quzelOrigin;
  std::string desktopBase;
  int outFd = 1;
  std::chrono::milliseconds relayLimit{120000};
  std::chrono::milliseconds configLimit{2000};
  std::chrono::milliseconds teardownLimit{500};
  std::chrono::milliseconds connectLimit{30000};
  std::size_t taskStackBytes = 256 * 1024;
  /// The time of the configuration cache and of the desktop's era.
  config::configCache::clock clock = std::chrono::steady_clock::now;
  /// The diagnostics log (see diag.h); empty, none.
  std::string log;
  std::uint64_t logMaxBytes = diag::defaultMaxBytes;
};

/// Shared by reference by every task for the whole run; never copied. All
/// operations are safe to call from any number of threads.
class relayContext {
 public:
  explicit relayContext(relaySettings s);
  relayContext(const relayContext&) = delete;
  relayContext& operator=(const relayContext&) = delete;

  const std::string sessionID;
  const std::string quzelOrigin;
  const std::string desktopBase;

  /// The diagnostics log; an event costs nothing while it is off.
  diag::log& log() { return log_; }

  /// The HTTP clients, one per purpose: forwarding (120 s a request), the
  /// tool configuration and the desktop's era (2 s), the teardown (500 ms).
  http::client& relayHTTPClient() { return relayHTTPClient_; }
  http::client& configHTTPClient() { return configHTTPClient_; }
  http::client& teardownHTTPClient() { return teardownHTTPClient_; }

  void setProtocolVersion(std::string version);
  /// The stored version, or "2025-03-26" when none is stored.
  std::string negotiatedProtocolVersion() const;

  /// Stores the trimmed identity unless the trimmed name is empty.
  void setClientInfo(std::string_view name, std::string_view title, std::string_view version);
  /// The stored identity and true, or three empty texts and false.
  std::pair<mcpClientInfo, bool> currentClientInfo() const;

  std::string mcpURL() const;               // desktopBase + "/mcp"
  std::string desktopMCPConfigURL() const;  // desktopBase + "/mcp/desktop/config.json"
  std::string remoteConfigURL() const;      // quzelOrigin + "/mcp/desktop/config.json"

  /// The tool configuration, from the cache while fresh.
  config::resolvedConfig resolveConfig();
  /// The same as far as it comes within `limit` (see
  /// `configCache::resolveConfigWithin`); absent past it.
  std::optional<config::resolvedConfig> resolveConfigWithin(std::chrono::milliseconds limit);

  /// The one writer of the relay's output lines: replies, batches and
  /// relayed notifications. Writes `line` and one line feed as one whole
  /// output line, never blocking the caller on a reader that does not read
  /// (see `outputStream`); a failed write is ignored. The stdio transport
  /// carries one message per line, so a line the desktop pretty-printed or
  /// ended with a line feed loses its white space outside strings (its line
  /// breaks alone when it is not JSON); every other line goes out byte for
  /// byte. Its bytes are taken over when they must wait.
  void writeLine(std::string line);
  /// Encodes `r` and writes it through `writeLine`.
  void write(const jsonRPCResponse& r);

  /// The output lines that wait to be written; the reading loop bounds it.
  outputStream& output() { return output_; }

  /// The threads for work that may wait (see `mayWait` in dispatch.h).
  tasks::pool& tasks() { return tasks_; }

  /// The calls in flight to the desktop, for cancellations.
  callRegistry& calls() { return calls_; }
  /// The desktop's protocol era.
  desktopEraState& desktop() { return desktop_; }

  /// Records that the run took part in the handshake era's session (a
  /// message of that era came, or a request went out in it), which the
  /// teardown then ends.
  void markSessionUsed() { sessionUsed_ = true; }
  bool sessionUsed() const { return sessionUsed_; }
  /// Records that a message of the current revision came.
  void markModernSeen() { modernSeen_ = true; }
  bool modernSeen() const { return modernSeen_; }
  /// Runs `teardown` for the first caller only; a caller that comes while
  /// it runs waits for its end. The teardown runs once, whether the input
  /// ends or a signal comes first, or both meet.
  void runTeardownOnce(const std::function<void()>& teardown) {
    std::call_once(tornDown_, teardown);
  }

 private:
  // Where the configuration comes from.
  config::sources sources();
  // One "config" line of the diagnostics log.
  void logResolution(const config::resolvedConfig& resolved);

  diag::log log_;
  http::client relayHTTPClient_;
  http::client configHTTPClient_;
  http::client teardownHTTPClient_;
  outputStream output_;
  tasks::pool tasks_;
  callRegistry calls_;
  desktopEraState desktop_;
  std::atomic<bool> sessionUsed_{false};
  std::atomic<bool> modernSeen_{false};
  std::once_flag tornDown_;
  mutable std::mutex protocolMu_;
  std::string protocolVersion_;
  mutable std::mutex clientMu_;
  mcpClientInfo clientInfo_;
  config::configCache config_;
};

}  // namespace quzel::relay
