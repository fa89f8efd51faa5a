#include "config/config.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "json/json.h"
#include "url/url.h"

namespace quzel::config {
namespace {

constexpr std::string_view clientInfoParameter = "io.modelcontextprotocol/clientInfo";

}  // namespace

configCache::configCache(clock now) : now_(std::move(now)) {}

configCache::~configCache() {
  if (resolver_.joinable()) resolver_.join();
}

resolvedConfig configCache::resolveConfig(const sources& from) {
  // The lock covers the network requests too: callers that arrive during a
  // resolution wait for it and then share its result.
  std::lock_guard lock(mu_);
  {
    std::lock_guard state(state_);
    if (std::optional<resolvedConfig> fresh = freshLocked()) return *fresh;
  }
  resolutionReport report;
  auto resolved = std::make_shared<const mcpConfig>(resolveUncached(from, &report));
  std::lock_guard state(state_);
  resolved_ = std::move(resolved);
  resolvedAt_ = now_();
  return resolvedConfig(resolved_, std::move(report));
}

std::optional<resolvedConfig> configCache::freshLocked() {
  if (resolved_ && now_() - resolvedAt_ < configCacheTTL) {
    resolutionReport cached;
    cached.source = "cache";
    return resolvedConfig(resolved_, std::move(cached));
  }
  return std::nullopt;
}

std::optional<resolvedConfig> configCache::resolveConfigWithin(const sources& from,
                                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(state_);
  if (std::optional<resolvedConfig> fresh = freshLocked()) return fresh;
  // The resolution under way, or else a new one, is the one awaited.
  std::shared_ptr<tasks::oneShot<resolvedConfig>> outcome = resolving_;
  if (!outcome) {
    // The last resolution's thread has ended its work: it is only joined.
    if (resolver_.joinable()) resolver_.join();
    outcome = std::make_shared<tasks::oneShot<resolvedConfig>>();
    resolving_ = outcome;
    try {
      resolver_ = std::thread([this, from, outcome] {
        resolvedConfig c = resolveConfig(from);
        {
          std::lock_guard state(state_);
          resolving_.reset();
        }
        outcome->give(std::move(c));
      });
    } catch (const std::system_error&) {
      resolving_.reset();
      lock.unlock();
      return resolveConfig(from);
    }
  }
  lock.unlock();
  return outcome->copyWithin(limit);
}

mcpConfig resolveUncached(const sources& from, resolutionReport* report) {
  resolutionReport ignored;
  resolutionReport& r = report ? *report : ignored;
  if (std::optional<mcpConfig> c = fetchConfigFromDesktop(from, &r.desktop)) {
    r.source = "desktop";
    return std::move(*c);
  }
  if (from.client) {
    if (std::optional<mcpConfig> c =
            fetchConfigFromRemote(*from.client, from.remoteConfigURL, &r.origin)) {
      r.source = "origin";
      return std::move(*c);
    }
  }
  r.source = "fallback";
  return emptyMCPConfig(from.origin);
}

std::optional<mcpConfig> fetchConfigFromDesktop(const sources& from, std::string* whyNot) {
  if (!from.client) return std::nullopt;
  std::string url = from.desktopConfigURL;
  if (from.clientInfoJSON) {
    if (std::optional<std::string> info = from.clientInfoJSON()) {
      if (std::optional<std::string> withInfo =
              withQueryParameter(url, clientInfoParameter, *info)) {
        url = std::move(*withInfo);
      }
    }
  }
  return fetchConfigFromRemote(*from.client, url, whyNot);
}

std::optional<mcpConfig> fetchConfigFromRemote(http::client& client, std::string_view url,
                                               std::string* whyNot) {
  auto because = [whyNot](std::string reason) -> std::optional<mcpConfig> {
    if (whyNot) *whyNot = std::move(reason);
    return std::nullopt;
  };
  const http::header headers[] = {{"X-Quzel-From", "CLI"}};
  http::request req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  http::response res;
  if (std::optional<http::failure> f = client.fetch(req, res, /*readBodyOnlyOn2xx=*/true)) {
    return because(std::string(diag::failureKind(*f)));
  }
  if (res.status < 200 || res.status > 299) return because("status:" + std::to_string(res.status));
  std::optional<mcpConfig> config = parseConfig(res.body);
  if (!config) return because("invalid");
  return config;
}

std::optional<std::string> withQueryParameter(std::string_view url, std::string_view name,
                                              std::string_view value) {
  std::optional<url::parts> parts = url::parse(url);
  if (!parts) return std::nullopt;
  url::queryValues values = url::parseQuery(parts->rawQuery);
  std::erase_if(values, [&](const auto& entry) { return entry.first == name; });
  values.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out(parts->base);
  out += '?';
  out += url::formEncode(values);
  out += parts->fragment;
  return out;
}

std::optional<mcpConfig> parseConfig(std::string_view document) {
  if (!json::isValid(document)) return std::nullopt;
  std::string_view value = json::trimWhitespace(document);
  if (json::kindOf(value) != json::kind::object) return std::nullopt;

  std::optional<std::string_view> tools;
  std::optional<std::string> instructions;
  bool mismatch = false;
  json::objectReader reader(value);
  std::string name;
  std::string_view member;
  while (reader.next(name, member)) {
    if (json::nameMatches(name, "tools")) {
      tools = member;
    } else if (json::nameMatches(name, "instructions")) {
      // A later null takes back an earlier string: the member is absent.
      if (json::kindOf(member) == json::kind::null) {
        instructions.reset();
      } else if (json::kindOf(member) == json::kind::string) {
        std::string text;
        json::readText(member, text);
        instructions = std::move(text);
      } else {
        mismatch = true;
      }
    }
  }
  if (mismatch || !tools || !instructions) return std::nullopt;
  if (json::kindOf(*tools) != json::kind::array) return std::nullopt;
  return mcpConfig{std::string(*tools), std::move(*instructions)};
}

mcpConfig emptyMCPConfig(std::string_view origin) {
  return mcpConfig{
      "[]", std::string(isQuzelDevOrigin(origin) ? devFallbackInstructions : fallbackInstructions)};
}

bool isQuzelDevOrigin(std::string_view origin) {
  std::optional<url::parts> parts = url::parse(origin);
  if (!parts) return false;
  std::string_view host = url::hostname(parts->host);
  return host == "127.0.0.1" || json::nameMatches(host, "localhost");
}

}  // namespace quzel::config
