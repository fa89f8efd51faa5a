#include "url/url.h"

#include <algorithm>

namespace quzel::url {
namespace {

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

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Which part of a URL a percent-decoding is for; the host is stricter than
// the rest.
enum class part { host, path, fragment, queryComponent };

// Characters that may stand unescaped in a host besides the unreserved ones:
// the sub-delimiters, ":" for the port, brackets for IPv6 literals, and a few
// that are seen in host names in the wild.
bool allowedInHost(char c) {
  return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Why a decoding failed.
enum class unescapeError { none, badEscape, badHostCharacter };

// Resolves %XX escapes (and "+" in a query component) into `out`. Fails on a
// malformed escape, and in a host on an escaped ASCII byte other than "%25"
// or on a character that has no place in a host.
unescapeError unescape(std::string_view s, part p, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return unescapeError::badEscape;
      if (p == part::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return unescapeError::badHostCharacter;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 3;
      continue;
    }
    if (c == '+' && p == part::queryComponent) {
      out += ' ';
    } else {
      if (p == part::host && static_cast<unsigned char>(c) < 0x80 && !isUnreserved(c) &&
          !allowedInHost(c))
        return unescapeError::badHostCharacter;
      out += c;
    }
    ++i;
  }
  return unescapeError::none;
}

bool unescapes(std::string_view s, part p) {
  std::string ignored;
  return unescape(s, p, ignored) == unescapeError::none;
}

// An empty port, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host with its port, decoded; empty `reason` on success.
std::string parseHost(std::string_view host, std::string& reason) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return {};
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      reason = "invalid port after host";
      return {};
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      reason = "invalid port after host";
      return {};
    }
  }
  std::string out;
  switch (unescape(host, part::host, out)) {
    case unescapeError::none:
      break;
    case unescapeError::badEscape:
      reason = "invalid URL escape in host";
      break;
    case unescapeError::badHostCharacter:
      reason = "invalid character in host name";
      break;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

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

std::optional<parts> fail(std::string* reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return std::nullopt;
}

}  // namespace

std::optional<parts> parse(std::string_view url, std::string* reason) {
  parts p;
  std::string_view u = url;
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    u = url.substr(0, hash);
    p.fragment = url.substr(hash);
    if (!unescapes(p.fragment.substr(1), part::fragment)) return fail(reason, "invalid URL escape");
  }
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(reason, "invalid control character in URL");
  }
  std::size_t question = u.find('?');
  p.base = u.substr(0, question);
  if (question != std::string_view::npos) p.rawQuery = u.substr(question + 1);
  if (u == "*") return p;

  std::string_view rest = p.base;
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(reason, "missing protocol scheme");
      hasScheme = true;
      p.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.starts_with("/")) {
    // With a scheme, the rest is opaque and there is no authority.
    if (hasScheme) return p;
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return fail(reason, "first path segment in URL cannot contain colon");
  }
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    p.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::size_t at = authority.rfind('@');
    std::string why;
    p.host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), why);
    if (!why.empty()) {
      if (reason != nullptr) *reason = std::move(why);
      return std::nullopt;
    }
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return fail(reason, "invalid character in user information");
      std::size_t colon = userinfo.find(':');
      std::string_view user = userinfo.substr(0, colon);
      std::string_view password =
          colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
      if (!unescapes(user, part::path) || !unescapes(password, part::path))
        return fail(reason, "invalid URL escape in user information");
      p.userinfo = userinfo;
      p.hasUserinfo = true;
      if (colon != std::string_view::npos) {
        p.passwordBegin = static_cast<std::size_t>(password.data() - url.data());
        p.passwordEnd = p.passwordBegin + password.size();
      }
    }
  }
  if (!unescapes(rest, part::path)) return fail(reason, "invalid URL escape");
  return p;
}

std::string_view hostname(std::string_view hostPort) {
  std::string_view host = hostPort;
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view port(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(hostPort.substr(colon))) return {};
  return hostPort.substr(colon + 1);
}

std::string redacted(std::string_view reference) {
  std::size_t begin = std::string_view::npos, end = std::string_view::npos;
  if (std::optional<parts> p = parse(reference)) {
    begin = p->passwordBegin;
    end = p->passwordEnd;
  } else if (std::size_t slashes = reference.find("//"); slashes != std::string_view::npos) {
    std::size_t at = reference.rfind('@');
    std::size_t colon = reference.find(':', slashes + 2);
    if (at != std::string_view::npos && at > slashes && colon < at) {
      begin = colon + 1;
      end = at;
    }
  }
  if (begin == std::string_view::npos) return std::string(reference);
  std::string out(reference.substr(0, begin));
  out += "***";
  out += reference.substr(end);
  return out;
}

queryValues parseQuery(std::string_view query) {
  queryValues values;
  std::string key, value;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (unescape(pair.substr(0, eq), part::queryComponent, key) != unescapeError::none ||
        unescape(rawValue, part::queryComponent, value) != unescapeError::none)
      continue;
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == values.end()) {
      values.emplace_back(key, std::vector<std::string>{});
      it = values.end() - 1;
    }
    it->second.push_back(value);
  }
  return values;
}

std::string formEncode(const queryValues& values) {
  std::string out;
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
  return out;
}

}  // namespace quzel::url
