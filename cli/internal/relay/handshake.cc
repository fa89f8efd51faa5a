#include "relay/handshake.h"

#include <array>
#include <memory>
#include <optional>

#include "relay/era.h"
#include "version/version.h"

namespace quzel::relay {
namespace {

constexpr std::array<std::string_view, 5> supportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};

// A reply that cannot be written is no reply; the dispatcher writes nothing
// for an empty result.
std::string marshalled(const jsonRPCResponse& r) {
  return marshalResponse(r).value_or(std::string());
}

// The configuration as far as it comes within `limit`: the resolution goes
// on (and fills the cache when it ends), and a caller that cannot wait
// longer gets the fallback.
config::resolvedConfig resolveConfigWithin(relayContext& ctx, std::chrono::milliseconds limit) {
  if (std::optional<config::resolvedConfig> c = ctx.resolveConfigWithin(limit)) return *c;
  ctx.log().event("config", {{"source", "fallback"}, {"ms", limit.count()}});
  return config::resolvedConfig(
      std::make_shared<const config::mcpConfig>(config::emptyMCPConfig(ctx.quzelOrigin)));
}

}  // namespace

std::string_view cliVersion() { return version::cli; }

serverInfo relayServerInfo() { return {std::string(serverName), std::string(cliVersion())}; }

std::string_view negotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : supportedProtocolVersions) {
    if (v == requested) return v;
  }
  return latestProtocolVersion;
}

initializeResult buildInitializeResult(std::string_view requested,
                                       const config::resolvedConfig& config) {
  initializeResult r;
  r.ProtocolVersion = std::string(negotiateProtocolVersion(requested));
  r.ServerInfo = relayServerInfo();
  r.Instructions = config.instructions();
  return r;
}

std::string answerInitialize(relayContext& ctx, rawJSON id, rawJSON params) {
  // Malformed params fall back to defaults: whatever could be read is used.
  initializeParams p;
  if (params) readInitializeParams(*params, p);
  ctx.setProtocolVersion(std::string(negotiateProtocolVersion(p.ProtocolVersion)));
  // The identity is stored before the configuration is resolved so that a
  // fresh resolution already carries it to the desktop application.
  ctx.setClientInfo(p.ClientInfo.Name, p.ClientInfo.Title, p.ClientInfo.Version);
  config::resolvedConfig config = ctx.resolveConfig();
  return marshalled(toResultResponse(id, buildInitializeResult(p.ProtocolVersion, config)));
}

std::string answerToolsList(relayContext& ctx, rawJSON id) {
  config::resolvedConfig config = ctx.resolveConfig();
  toolsListResult result;
  result.Tools = config.tools();
  return marshalled(toResultResponse(id, std::move(result)));
}

std::string answerDiscover(relayContext& ctx, rawJSON id) {
  return era::discoverReply(id, resolveConfigWithin(ctx, modernConfigWait), relayServerInfo());
}

std::string answerModernToolsList(relayContext& ctx, rawJSON id) {
  return era::toolsListReply(id, resolveConfigWithin(ctx, modernConfigWait), relayServerInfo());
}

}  // namespace quzel::relay
