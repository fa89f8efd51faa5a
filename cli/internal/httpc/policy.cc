#include "httpc/policy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text/text.h"
#include "url/url.h"

namespace quzel::http::policy {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal numbers up to 255 without leading zeros, joined by dots.
bool parseIPv4(std::string_view s, unsigned char* out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) value = value * 10 + unsigned(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[i] = static_cast<unsigned char>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Groups of up to four hex digits joined by ":", at most one "::" standing
// for the zero groups left out, the last 32 bits possibly in IPv4 form.
bool parseIPv6(std::string_view s, ipAddress& out) {
  std::array<unsigned char, 16> bytes{};
  int filled = 0;  // bytes written
  int gap = -1;    // where "::" stood, in bytes
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (filled == 16) return false;
    // An IPv4 tail takes the last four bytes.
    if (std::size_t end = s.find(':');
        end == std::string_view::npos && s.find('.') != std::string_view::npos) {
      if (filled > 12 || !parseIPv4(s, bytes.data() + filled)) return false;
      filled += 4;
      s = {};
      break;
    }
    int value = 0, digits = 0;
    while (digits < static_cast<int>(s.size()) && hexDigit(s[digits]) >= 0) {
      value = value * 16 + hexDigit(s[digits]);
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value & 0xff);
    s.remove_prefix(static_cast<std::size_t>(digits));
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return false;
      gap = filled;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single ":" at the end
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    int tail = filled - gap;
    std::memmove(bytes.data() + 16 - tail, bytes.data() + gap, static_cast<std::size_t>(tail));
    std::fill(bytes.begin() + gap, bytes.begin() + 16 - tail, 0);
  }
  out = bytes;
  return true;
}

bool isV4(const ipAddress& ip) {
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), mapped, 12) == 0;
}

bool isLoopback(const ipAddress& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr ipAddress one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool prefixMatches(const ipAddress& a, const ipAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// ---- Request URLs ----------------------------------------------------------

std::optional<target> readTarget(std::string_view text, std::string& reason) {
  std::optional<url::parts> u = url::parse(text, &reason);
  if (!u) return std::nullopt;
  if (u->scheme.empty()) {
    reason = text.empty() ? "empty URL" : "missing protocol scheme";
    return std::nullopt;
  }
  target t;
  t.scheme = lowerASCII(u->scheme);
  t.host = lowerASCII(url::hostname(u->host));
  std::string_view port = url::port(u->host);
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  if (port.size() > 5 ||
      (!port.empty() && std::strtoul(std::string(port).c_str(), nullptr, 10) > 65535)) {
    reason = "invalid port";
    return std::nullopt;
  }
  if (!port.empty())
    t.port = port;
  else if (t.scheme == "http")
    t.port = "80";
  else if (t.scheme == "https")
    t.port = "443";
  if (spoken(t.scheme) && t.host.empty()) {
    reason = "missing host";
    return std::nullopt;
  }
  return t;
}

bool spoken(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// ---- Request heads ---------------------------------------------------------

namespace {

bool breaksHeadLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr std::string_view kBreakingBytes = "holds a carriage return, line feed or NUL";

}  // namespace

std::optional<failure> refusedHead(const request& req) {
  std::string cause;
  if (breaksHeadLine(req.method)) {
    // The method cannot name itself in the text.
    failure f;
    f.kind = failureKind::badHeader;
    f.text = "request \"" + url::redacted(req.url) + "\" refused: its method ";
    f.text += kBreakingBytes;
    return f;
  }
  for (const header& h : req.headers) {
    if (breaksHeadLine(h.name)) {
      cause = "a header refused: its name ";
    } else if (breaksHeadLine(h.value)) {
      cause = "header \"" + std::string(h.name) + "\" refused: its value ";
    } else {
      continue;
    }
    cause += kBreakingBytes;
    failure f = sendFailure(req.method, req.url, cause);
    f.kind = failureKind::badHeader;
    return f;
  }
  return std::nullopt;
}

// ---- Redirects -------------------------------------------------------------

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

hop firstHop(const request& req) {
  hop h;
  h.method = std::string(req.method);
  h.url = std::string(req.url);
  h.body = req.body;
  h.hasBody = req.hasBody;
  h.headers.assign(req.headers.begin(), req.headers.end());
  return h;
}

void followRedirect(hop& h, int status, std::string location) {
  if ((status == 301 || status == 302 || status == 303) && h.method != "GET" &&
      h.method != "HEAD") {
    h.method = "GET";
    h.body = {};
    h.hasBody = false;
    std::erase_if(h.headers, [](const header& x) {
      return sameName(x.name, "Content-Type") || sameName(x.name, "Content-Length");
    });
  }
  h.url = std::move(location);
}

// ---- Proxies ---------------------------------------------------------------

std::optional<ipAddress> parseIP(std::string_view text) {
  ipAddress ip{};
  ip[10] = ip[11] = 0xff;
  if (parseIPv4(text, ip.data() + 12)) return ip;
  if (parseIPv6(text, ip)) return ip;
  return std::nullopt;
}

proxyChooser::proxyChooser(std::string httpProxy, std::string httpsProxy, std::string_view noProxy)
    : http_(std::move(httpProxy)), https_(std::move(httpsProxy)) {
  parseNoProxy(noProxy);
}

proxyChooser proxyChooser::fromEnvironment() {
  return proxyChooser(environment("HTTP_PROXY", "http_proxy"),
                      environment("HTTPS_PROXY", "https_proxy"),
                      environment("NO_PROXY", "no_proxy"));
}

const std::string& proxyChooser::proxyFor(const target& t) const {
  const std::string& proxy = t.scheme == "https" ? https_ : t.scheme == "http" ? http_ : none_;
  if (proxy.empty() || direct(t)) return none_;
  return proxy;
}

void proxyChooser::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lowerASCII(text::trimASCIISpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto ip = parseIP(std::string_view(entry).substr(0, slash));
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      if (ip && !bits.empty() && bits.size() <= 3 &&
          std::all_of(bits.begin(), bits.end(), isDigit)) {
        int n = std::atoi(std::string(bits).c_str());
        bool v4 = entry.find(':') == std::string::npos;
        if (n <= (v4 ? 32 : 128)) prefixes_.push_back({*ip, n + (v4 ? 96 : 0)});
      }
      continue;
    }
    std::string host = entry, port;
    if (host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
      port = host.substr(host.find(':') + 1);
      host = host.substr(0, host.find(':'));
    }
    if (auto ip = parseIP(host)) {
      ips_.push_back({*ip, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty()) continue;
    bool matchHost = host.front() != '.';
    if (matchHost) host = "." + host;
    domains_.push_back({host, matchHost, port});
  }
}

bool proxyChooser::direct(const target& t) const {
  if (t.host == "localhost") return true;
  auto ip = parseIP(t.host);
  if (ip && isLoopback(*ip)) return true;
  if (all_) return true;
  if (ip) {
    for (const auto& p : prefixes_)
      if (prefixMatches(p.ip, *ip, p.bits)) return true;
    for (const auto& e : ips_)
      if (e.ip == *ip && (e.port.empty() || e.port == t.port)) return true;
  }
  for (const auto& d : domains_) {
    bool hit = t.host.ends_with(d.suffix) ||
               (d.matchHost && t.host == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == t.port)) return true;
  }
  return false;
}

// ---- Bodies ----------------------------------------------------------------

bodyLimit judgeBody(std::size_t decoded, std::size_t encoded, std::size_t maxBody) {
  if (decoded > maxBody) return bodyLimit::tooLarge;
  if (decoded > expansionFloor && decoded / maxExpansion > encoded)
    return bodyLimit::expandsTooMuch;
  return bodyLimit::none;
}

std::string bodyLimitCause(bodyLimit limit, std::size_t maxBody) {
  if (limit == bodyLimit::expandsTooMuch)
    return "response body expands too much: more than " + std::to_string(maxExpansion) +
           " times its encoded size";
  return "response body too large: more than " + std::to_string(maxBody) + " bytes";
}

// ---- Heads -----------------------------------------------------------------

headReader::step headReader::take(std::string_view line) {
  if (atStart_) {
    atStart_ = false;
    status_ = parseStatusLine(line);
    contentType_.clear();
    sawContentType_ = sawLocation_ = emptyBody_ = false;
    return step::more;
  }
  std::string_view content = text::trimASCIISpace(line);
  if (content.empty()) {
    atStart_ = true;
    if (status_ < 200) return step::interim;
    if (isRedirect(status_) && sawLocation_) return step::redirect;
    return step::final;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return step::more;
  std::string_view name = content.substr(0, colon);
  std::string_view value = text::trimASCIISpace(content.substr(colon + 1));
  if (sameName(name, "Content-Type") && !sawContentType_) {
    sawContentType_ = true;
    contentType_ = value;
  } else if (sameName(name, "Location") && !value.empty()) {
    sawLocation_ = true;
  } else if (sameName(name, "Content-Length")) {
    emptyBody_ = value == "0";
  }
  return step::more;
}

int parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (!isDigit(line[i])) return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// ---- Failure texts ---------------------------------------------------------

std::string titleCase(std::string_view method) {
  std::string out = lowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

failure sendFailure(std::string_view method, std::string_view u, std::string_view cause) {
  failure f;
  f.text = titleCase(method) + " \"" + url::redacted(u) + "\": ";
  f.text += cause;
  return f;
}

failure parseFailure(std::string_view u, std::string_view reason) {
  failure f;
  f.kind = failureKind::badURL;
  f.text = "parse \"" + url::redacted(u) + "\": ";
  f.text += reason;
  return f;
}

std::string unsupportedSchemeCause(std::string_view scheme) {
  return "unsupported protocol scheme \"" + std::string(scheme) + "\"";
}

std::string timeLimitCause(std::chrono::milliseconds limit) {
  return "no complete answer within the time limit of " + std::to_string(limit.count()) + " ms";
}

std::string redirectLimitCause() {
  return "stopped after " + std::to_string(maxRedirects) + " redirects";
}

std::string firstLower(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = lowerASCII(s[0]);
  return s;
}

}  // namespace quzel::http::policy
