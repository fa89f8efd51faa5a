#include "relay/context.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "json/json.h"
#include "platform/platform.h"
#include "platform/streams.h"
#include "text/text.h"

namespace quzel::relay {
namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string newUUIDv4() {
  std::array<std::uint8_t, 16> b{};
  // Without a random source the relay cannot make a session identifier;
  // it ends rather than reuse a predictable one.
  if (!platform::randomBytes(b)) platform::endProcess(1);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0x0f];
  }
  return id;
}

std::string clientOrigin() {
  std::string_view origin = environment("QUZEL_ORIGIN");
  if (!origin.empty()) return std::string(origin);
  return QUZEL_DEFAULT_ORIGIN;
}

std::string desktopBaseURL() {
  std::string_view base = environment("QUZEL_DESKTOP_URL");
  if (base.empty()) return std::string(defaultDesktopBase);
  if (base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string logSetting() { return std::string(environment("QUZEL_LOG")); }

relayContext::relayContext(relaySettings s)
    : sessionID(std::move(s.sessionID)),
      quzelOrigin(std::move(s.quzelOrigin)),
      desktopBase(std::move(s.desktopBase)),
      log_(s.log, s.logMaxBytes),
      relayHTTPClient_(s.relayLimit, s.connectLimit),
      configHTTPClient_(http::settings{s.configLimit, s.connectLimit, config::configMaxBodyBytes}),
      teardownHTTPClient_(s.teardownLimit, s.connectLimit),
      output_(s.outFd),
      tasks_(s.taskStackBytes),
      desktop_(s.clock),
      config_(std::move(s.clock)) {}

void relayContext::setProtocolVersion(std::string version) {
  std::lock_guard lock(protocolMu_);
  protocolVersion_ = std::move(version);
}

std::string relayContext::negotiatedProtocolVersion() const {
  std::lock_guard lock(protocolMu_);
  if (protocolVersion_.empty()) return std::string(defaultProtocolVersion);
  return protocolVersion_;
}

void relayContext::setClientInfo(std::string_view name, std::string_view title,
                                 std::string_view version) {
  name = text::trimSpace(name);
  if (name.empty()) return;
  title = text::trimSpace(title);
  version = text::trimSpace(version);
  mcpClientInfo info{std::string(name), std::string(title), std::string(version)};
  std::lock_guard lock(clientMu_);
  clientInfo_ = std::move(info);
}

std::pair<mcpClientInfo, bool> relayContext::currentClientInfo() const {
  std::lock_guard lock(clientMu_);
  if (clientInfo_.Name.empty()) return {mcpClientInfo{}, false};
  return {clientInfo_, true};
}

std::string relayContext::mcpURL() const { return desktopBase + "/mcp"; }

std::string relayContext::desktopMCPConfigURL() const {
  return desktopBase + "/mcp/desktop/config.json";
}

std::string relayContext::remoteConfigURL() const {
  return quzelOrigin + "/mcp/desktop/config.json";
}

config::resolvedConfig relayContext::resolveConfig() {
  config::resolvedConfig resolved = config_.resolveConfig(sources());
  logResolution(resolved);
  return resolved;
}

std::optional<config::resolvedConfig> relayContext::resolveConfigWithin(
    std::chrono::milliseconds limit) {
  std::optional<config::resolvedConfig> resolved = config_.resolveConfigWithin(sources(), limit);
  if (resolved) logResolution(*resolved);
  return resolved;
}

void relayContext::logResolution(const config::resolvedConfig& resolved) {
  log_.event("config", {{"source", resolved.report().source},
                        diag::maybe("desktop", resolved.report().desktop),
                        diag::maybe("origin", resolved.report().origin)});
}

config::sources relayContext::sources() {
  config::sources from;
  from.desktopConfigURL = desktopMCPConfigURL();
  from.remoteConfigURL = remoteConfigURL();
  from.origin = quzelOrigin;
  from.clientInfoJSON = [this]() -> std::optional<std::string> {
    auto [info, known] = currentClientInfo();
    if (!known) return std::nullopt;
    return encodeClientInfo(info);
  };
  from.client = &configHTTPClient_;
  return from;
}

void relayContext::write(const jsonRPCResponse& r) {
  if (std::optional<std::string> line = marshalResponse(r)) writeLine(std::move(*line));
}

void relayContext::writeLine(std::string line) {
  // Two searches for one byte each: a search for either of two bytes at
  // once goes byte by byte, which on a reply of megabytes costs
  // milliseconds.
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
    std::string stripped;
    if (json::appendStripped(stripped, line)) {
      line = std::move(stripped);
    } else {
      // Not JSON (nothing the desktop endpoint hands on is): the line
      // breaks alone go, so that the output stays one line.
      std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
    }
  }
  output_.writeOwnedLine(std::move(line));
}

}  // namespace quzel::relay
