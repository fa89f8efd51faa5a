// The tool configuration that the relay advertises: fetched from the desktop
// application, else from the web origin, else a built-in fallback, and cached
// for 5 seconds. Used by the relay; a cache may be asked from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "httpc/http_client.h"
#include "tasks/tasks.h"

namespace quzel::config {

/// One tool configuration.
struct mcpConfig {
  std::string tools;         // the bytes of the "tools" array as they stood
  std::string instructions;  // may be empty
};

/// Where a resolution took the configuration from, and why it passed over
/// the sources before that one, for the diagnostics log.
struct resolutionReport {
  /// "desktop", "origin", "fallback", or "cache" (a fresh earlier result).
  std::string_view source = "fallback";
  /// Why the desktop's, and the origin's, document was not taken: how the
  /// request failed ("refused", "timeout", ...: the words of
  /// diag::failureKind), "status:NNN" for an answer outside 2xx, or
  /// "invalid" for a document that is not one; empty when it was taken or
  /// not asked for.
  std::string desktop;
  std::string origin;
};

/// The result of one resolution; shares the stored configuration.
class resolvedConfig {
 public:
  explicit resolvedConfig(std::shared_ptr<const mcpConfig> config, resolutionReport report = {})
      : config_(std::move(config)), report_(std::move(report)) {}
  const std::string& tools() const { return config_->tools; }
  const std::string& instructions() const { return config_->instructions; }
  const resolutionReport& report() const { return report_; }

 private:
  std::shared_ptr<const mcpConfig> config_;
  resolutionReport report_;
};

inline constexpr std::chrono::seconds configCacheTTL{5};

/// What the body of a configuration answer may decode to, for the
/// configuration client: a document is a few KiB, and a hostile one cannot
/// make the relay hold more than this.
inline constexpr std::size_t configMaxBodyBytes = std::size_t{16} << 20;

inline constexpr std::string_view fallbackInstructions =
    "Quzel MCP tools were unable to be discovered. You MUST tell the user that "
    "Quzel MCP tools could not be discovered and they should try restarting "
    "Quzel and their agent harness, then try again.";

inline constexpr std::string_view devFallbackInstructions =
    "Quzel MCP tools were unable to be discovered.\n\nYou MUST tell the user "
    "that Quzel MCP tools could not be discovered, and to do the following:\n\n"
    "1. Run Quzel first via `bun run devd`\n2. Restart your agent harness\n"
    "3. Try again\n";

/// Where a resolution looks, given by the relay.
struct sources {
  std::string desktopConfigURL;  // desktop base + "/mcp/desktop/config.json"
  std::string remoteConfigURL;   // origin + "/mcp/desktop/config.json"
  std::string origin;            // for the fallback
  /// The client identity as JSON, absent when none is known. Called while
  /// the cache lock is held.
  std::function<std::optional<std::string>()> clientInfoJSON;
  /// The configuration client: 2 s, bodies up to `configMaxBodyBytes`.
  http::client* client = nullptr;
};

/// The cache of the last resolution. One lock is held for a whole
/// resolution, so concurrent callers wait and then share its result.
class configCache {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit configCache(clock now = std::chrono::steady_clock::now);
  /// Waits for a resolution that `resolveConfigWithin` started.
  ~configCache();
  configCache(const configCache&) = delete;
  configCache& operator=(const configCache&) = delete;

  /// The stored configuration while fresh (less than 5 s since the end of the
  /// resolution that made it), else a new resolution, stored.
  resolvedConfig resolveConfig(const sources& from);

  /// The same as far as it comes within `limit`; absent past it. The
  /// resolution runs on one thread of the cache's own, which every caller
  /// meanwhile shares: at most one runs at a time, however many wait, and
  /// it goes on past a caller's limit to fill the cache.
  std::optional<resolvedConfig> resolveConfigWithin(const sources& from,
                                                    std::chrono::milliseconds limit);

 private:
  // The stored configuration while fresh; state_ held.
  std::optional<resolvedConfig> freshLocked();

  std::mutex mu_;  // held for a whole resolution
  // Guards what follows; resolved_ and resolvedAt_ change under both.
  std::mutex state_;
  std::shared_ptr<const mcpConfig> resolved_;
  std::chrono::steady_clock::time_point resolvedAt_;
  // The outcome of the resolution under way on the cache's thread, which
  // every caller meanwhile waits for; null while none is under way.
  std::shared_ptr<tasks::oneShot<resolvedConfig>> resolving_;
  std::thread resolver_;
  clock now_;
};

/// The desktop source, then the origin, then the fallback; never fails.
/// `report`, when given, receives where it came from and why.
mcpConfig resolveUncached(const sources& from, resolutionReport* report = nullptr);

/// GETs the desktop document, with the identity in the query when known;
/// `whyNot`, when given, receives why nothing came (see `resolutionReport`).
std::optional<mcpConfig> fetchConfigFromDesktop(const sources& from, std::string* whyNot = nullptr);

/// GETs `url` with "X-Quzel-From: CLI"; a 2xx answer with a valid document
/// gives its configuration, and else `whyNot` as above.
std::optional<mcpConfig> fetchConfigFromRemote(http::client& client, std::string_view url,
                                               std::string* whyNot = nullptr);

/// `url` with its query parameter `name` set to `value`, the query written in
/// form encoding with the parameters sorted by name. Absent when the URL does
/// not parse.
std::optional<std::string> withQueryParameter(std::string_view url, std::string_view name,
                                              std::string_view value);

/// A valid document's configuration: one object with a "tools" array and an
/// "instructions" string (names matched with case folding, the last of
/// repeated members deciding).
std::optional<mcpConfig> parseConfig(std::string_view document);

/// The fallback: tools "[]" and the instructions for `origin`.
mcpConfig emptyMCPConfig(std::string_view origin);

/// True when the host of `origin` is "localhost" (any case) or "127.0.0.1".
bool isQuzelDevOrigin(std::string_view origin);

}  // namespace quzel::config
