// The HTTP client's rules that do not depend on how requests are carried:
// which URLs and schemes go out, how a redirect changes a request, which
// proxy a URL takes, how far a body may grow, how a head is read and how a
// failure is worded. Pure functions and small values without I/O, and
// without libcurl: every transport backend of the module (libcurl's here,
// WinHTTP's on Windows) takes its decisions from here. Safe to call from any
// thread; a proxyChooser is read-only once made.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/http_client.h"

namespace quzel::http::policy {

// ---- Request URLs ----------------------------------------------------------

/// What a request URL names, as the decisions need it.
struct target {
  std::string scheme;  // lower case
  std::string host;    // lower case, without the brackets of an IPv6 literal
  std::string port;    // in decimal without leading zeros, else the scheme's
                       // default ("80" or "443"; empty for other schemes)
};

/// Reads a request URL, or a redirect's target once resolved: it must parse
/// (see url/url.h), have a scheme, a port below 65536 and, for http and
/// https, a host. Absent otherwise, with `reason` telling why. Any scheme
/// reads; `spoken` tells which go out.
std::optional<target> readTarget(std::string_view url, std::string& reason);

/// Whether requests go out to `scheme` (lower case): http and https only,
/// for the request and for every redirect.
bool spoken(std::string_view scheme);

// ---- Request heads ---------------------------------------------------------

/// The failure (of kind `badHeader`) of a request whose method, or a header name
/// or value, holds a carriage return, a line feed or a NUL; absent when its
/// head may go out. Redirects keep the caller's headers, so the first hop's
/// check covers every hop.
std::optional<failure> refusedHead(const request& req);

// ---- Redirects -------------------------------------------------------------

/// Redirects followed; the next one is a failure.
inline constexpr int maxRedirects = 10;

/// 301, 302, 303, 307 and 308 with a Location are followed.
bool isRedirect(int status);

/// One hop of a request: what goes out, as a redirect changes it. The
/// body and the header views stay those of the caller's request.
struct hop {
  std::string method;
  std::string url;
  std::string_view body;
  bool hasBody = false;
  std::vector<header> headers;
};

/// The first hop of `req`: its method, URL, body and headers as given.
hop firstHop(const request& req);

/// Turns `h` into the request to `location` (already resolved against the
/// hop's URL) after a redirect with `status`: 301, 302 and 303 make any
/// method but GET and HEAD a GET without body, Content-Type and
/// Content-Length, as browsers do; 307 and 308 repeat the request as it was.
void followRedirect(hop& h, int status, std::string location);

// ---- Proxies ---------------------------------------------------------------

/// An IP address in 16 bytes; IPv4 addresses mapped (::ffff:a.b.c.d).
using ipAddress = std::array<unsigned char, 16>;

/// Reads an IPv4 address in dotted decimal or an IPv6 address in its text
/// forms (without brackets or zone).
std::optional<ipAddress> parseIP(std::string_view text);

/// The proxy choice of HTTP_PROXY (else http_proxy) for http URLs, HTTPS_PROXY
/// (else https_proxy) for https URLs, and NO_PROXY (else no_proxy): "*", or
/// entries separated by commas, each a host name (covering its subdomains,
/// with or without a leading "." or "*."), an IP address, either with an
/// optional ":port", or an IP prefix "address/bits". Loopback hosts
/// (localhost, 127.0.0.0/8, ::1) never take a proxy. Empty values count as
/// unset.
class proxyChooser {
 public:
  /// No proxy for anything.
  proxyChooser() = default;
  proxyChooser(std::string httpProxy, std::string httpsProxy, std::string_view noProxy);
  /// From the environment variables, read once, here.
  static proxyChooser fromEnvironment();

  /// The proxy for a request to `t`, as the variable gave it; empty for none.
  const std::string& proxyFor(const target& t) const;

 private:
  struct prefix {
    ipAddress ip;
    int bits;
  };
  struct ipEntry {
    ipAddress ip;
    std::string port;
  };
  struct domainEntry {
    std::string suffix;  // begins with '.'
    bool matchHost;      // also the name without the leading dot
    std::string port;
  };

  void parseNoProxy(std::string_view list);
  bool direct(const target& t) const;

  std::string http_, https_, none_;
  bool all_ = false;
  std::vector<prefix> prefixes_;
  std::vector<ipEntry> ips_;
  std::vector<domainEntry> domains_;
};

// ---- Bodies ----------------------------------------------------------------

/// A compressed body may decode to this many times the bytes read of it:
/// real JSON compresses 2 to 20 times, a gzip bomb about a thousand. The
/// rule applies past the first `expansionFloor` bytes, so that a small,
/// very regular answer passes whatever its ratio.
inline constexpr std::size_t maxExpansion = 100;
inline constexpr std::size_t expansionFloor = std::size_t{8} << 20;

/// Why a body is cut.
enum class bodyLimit { none, tooLarge, expandsTooMuch };

/// Judges a body that has decoded to `decoded` bytes from `encoded` bytes
/// read (counting the piece being decoded) against `maxBody`.
bodyLimit judgeBody(std::size_t decoded, std::size_t encoded, std::size_t maxBody);

/// The failure's cause for a body cut by `limit`.
std::string bodyLimitCause(bodyLimit limit, std::size_t maxBody);

// ---- Heads -----------------------------------------------------------------

/// Reads the header lines of the answers to one hop as they arrive: interim
/// (1xx) heads, then the head of the final response or of a redirect. Only
/// the first line of a head is a status line.
class headReader {
 public:
  enum class step {
    more,      // the head goes on
    interim,   // a 1xx head ended; another head follows
    redirect,  // a redirect's head ended (a Location was given)
    final,     // the final response's head ended
  };

  /// Takes one line, with or without its line ending.
  step take(std::string_view line);

  /// Of the head last read: its status code (0 when the status line did
  /// not hold one), its first Content-Type value trimmed (empty when none),
  /// and whether it announced an empty body (Content-Length: 0).
  int status() const { return status_; }
  std::string_view contentType() const { return contentType_; }
  bool emptyBody() const { return emptyBody_; }

 private:
  bool atStart_ = true;
  int status_ = 0;
  std::string contentType_;
  bool sawContentType_ = false;
  bool sawLocation_ = false;
  bool emptyBody_ = false;
};

/// The status code of a status line ("HTTP/1.1 200 OK"), 0 when none.
int parseStatusLine(std::string_view line);

/// Whether two header names are the same (ASCII letters in any case).
bool sameName(std::string_view a, std::string_view b);

// ---- Failure texts ---------------------------------------------------------

/// "POST" -> "Post", as failure texts name the method.
std::string titleCase(std::string_view method);

/// A failure of sending: the method in title case, the URL in quotes with
/// a password shown as "***", and the cause: `Post "http://h/mcp": cause`.
failure sendFailure(std::string_view method, std::string_view url, std::string_view cause);

/// A request URL that does not read: `parse "URL": reason`, a password in
/// the URL shown as "***"; of the kind `badURL`.
failure parseFailure(std::string_view url, std::string_view reason);

/// Whether the system's error `code` (errno; on Windows Winsock's or
/// WinHTTP's code) tells that the other end reset or aborted the connection:
/// a failure of the kind `reset`. Defined once per system, in
/// conn_reset_windows.cc and conn_reset_other.cc.
bool isConnectionReset(long code);

/// The causes the backends share.
std::string unsupportedSchemeCause(std::string_view scheme);
std::string timeLimitCause(std::chrono::milliseconds limit);
std::string redirectLimitCause();

/// A message with its first letter in lower case, unless it begins an
/// acronym ("Connection refused" -> "connection refused", "SSL ..." kept).
std::string firstLower(std::string message);

}  // namespace quzel::http::policy
