#include "config/config.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "json/json.h"

namespace quzel::config {
namespace {

constexpr std::string_view clientInfoParameter = "io.modelcontextprotocol/clientInfo";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(char c) {
  return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Which part of a URL a percent-decoding is for; the host is stricter than
// the rest.
enum class urlPart { host, path, fragment, queryComponent };

// Characters that may stand unescaped in a host besides the unreserved ones:
// the sub-delimiters, ":" for the port, brackets for IPv6 literals, and a few
// that are seen in host names in the wild.
bool allowedInHost(char c) {
  return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Resolves %XX escapes (and "+" in a query component). Absent when an escape
// is malformed, or when the host holds an escaped ASCII byte other than
// "%25" or a character that has no place in a host.
std::optional<std::string> unescape(std::string_view s, urlPart part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::nullopt;
      }
      if (part == urlPart::host && hexValue(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 3;
      continue;
    }
    if (c == '+' && part == urlPart::queryComponent) {
      out += ' ';
    } else {
      if (part == urlPart::host && static_cast<unsigned char>(c) < 0x80 &&
          !isUnreserved(c) && !allowedInHost(c)) {
        return std::nullopt;
      }
      out += c;
    }
    ++i;
  }
  return out;
}

// An empty port, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, urlPart::host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// The parts of a URL that the configuration needs.
struct urlParts {
  std::string host;          // decoded, with its port; empty without "//"
  std::string_view base;     // everything before the query and the fragment
  std::string_view rawQuery;
  std::string_view fragment;  // with its "#", empty when none
};

// Parses a URL reference the way the relay's HTTP requests see it: an
// optional scheme, then "//" and an authority when present, a path, a query
// and a fragment. Absent for a control character, a missing scheme before
// ":", a colon in the first segment of a relative path, a malformed
// authority, or a malformed escape in the path or the fragment.
std::optional<urlParts> parseURL(std::string_view url) {
  urlParts parts;
  std::string_view u = url;
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    u = url.substr(0, hash);
    parts.fragment = url.substr(hash);
    if (!unescape(parts.fragment.substr(1), urlPart::fragment)) return std::nullopt;
  }
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t question = u.find('?');
  parts.base = u.substr(0, question);
  if (question != std::string_view::npos) parts.rawQuery = u.substr(question + 1);
  if (u == "*") return parts;

  std::string_view rest = parts.base;
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.starts_with("/")) {
    // With a scheme, the rest is opaque and there is no authority.
    if (hasScheme) return parts;
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::size_t at = authority.rfind('@');
    std::optional<std::string> host =
        parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      std::string_view user = userinfo.substr(0, userinfo.find(':'));
      std::string_view password =
          user.size() < userinfo.size() ? userinfo.substr(user.size() + 1) : "";
      if (!unescape(user, urlPart::path) || !unescape(password, urlPart::path)) {
        return std::nullopt;
      }
    }
    parts.host = std::move(*host);
  }
  if (!unescape(rest, urlPart::path)) return std::nullopt;
  return parts;
}

// The host of "host:port" or "[v6]:port" without the port and the brackets.
std::string_view hostname(std::string_view hostPort) {
  std::string_view host = hostPort;
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Form encoding: unreserved bytes kept, space as "+", every other byte as
// %XX in upper case.
void appendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
}

using queryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The parameters of a query in order of first appearance; the values of a
// repeated name gathered under it. Pairs that hold a ";" or a malformed
// escape are dropped, as are empty pairs.
queryValues parseQuery(std::string_view query) {
  queryValues values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key =
        unescape(pair.substr(0, eq), urlPart::queryComponent);
    std::optional<std::string> value = unescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
        urlPart::queryComponent);
    if (!key || !value) continue;
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& entry) { return entry.first == *key; });
    if (it == values.end()) {
      values.emplace_back(std::move(*key), std::vector<std::string>{});
      it = values.end() - 1;
    }
    it->second.push_back(std::move(*value));
  }
  return values;
}

}  // namespace

configCache::configCache(clock now) : now_(std::move(now)) {}

resolvedConfig configCache::resolveConfig(const sources& from) {
  // The lock covers the network requests too: callers that arrive during a
  // resolution wait for it and then share its result.
  std::lock_guard lock(mu_);
  if (resolved_ && now_() - resolvedAt_ < configCacheTTL) {
    return resolvedConfig(resolved_);
  }
  resolved_ = std::make_shared<const mcpConfig>(resolveUncached(from));
  resolvedAt_ = now_();
  return resolvedConfig(resolved_);
}

mcpConfig resolveUncached(const sources& from) {
  if (std::optional<mcpConfig> c = fetchConfigFromDesktop(from)) return std::move(*c);
  if (from.client) {
    if (std::optional<mcpConfig> c = fetchConfigFromRemote(*from.client, from.remoteConfigURL)) {
      return std::move(*c);
    }
  }
  return emptyMCPConfig(from.origin);
}

std::optional<mcpConfig> fetchConfigFromDesktop(const sources& from) {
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
  return fetchConfigFromRemote(*from.client, url);
}

std::optional<mcpConfig> fetchConfigFromRemote(http::client& client,
                                               std::string_view url) {
  const http::header headers[] = {{"X-Quzel-From", "CLI"}};
  http::request req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  http::response res;
  if (client.fetch(req, res, /*readBodyOnlyOn2xx=*/true)) return std::nullopt;
  if (res.status < 200 || res.status > 299) return std::nullopt;
  return parseConfig(res.body);
}

std::optional<std::string> withQueryParameter(std::string_view url,
                                              std::string_view name,
                                              std::string_view value) {
  std::optional<urlParts> parts = parseURL(url);
  if (!parts) return std::nullopt;
  queryValues values = parseQuery(parts->rawQuery);
  std::erase_if(values, [&](const auto& entry) { return entry.first == name; });
  values.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out(parts->base);
  out += '?';
  bool first = true;
  for (const auto& [key, vals] : values) {
    for (const std::string& v : vals) {
      if (!first) out += '&';
      first = false;
      appendFormEscaped(out, key);
      out += '=';
      appendFormEscaped(out, v);
    }
  }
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
  return mcpConfig{"[]", std::string(isQuzelDevOrigin(origin) ? devFallbackInstructions
                                                              : fallbackInstructions)};
}

bool isQuzelDevOrigin(std::string_view origin) {
  std::optional<urlParts> parts = parseURL(origin);
  if (!parts) return false;
  std::string_view host = hostname(parts->host);
  return host == "127.0.0.1" || json::nameMatches(host, "localhost");
}

}  // namespace quzel::config
