#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <map>

#include "httpc/client_test_platform.h"

namespace quzel::http::clienttest {

std::optional<std::string> notHere(std::string_view name) {
  static const std::map<std::string_view, std::string_view> reasons = {
      {"ProxySelection/upper case first",
       "Windows' environment names ignore case: HTTP_PROXY and http_proxy are one variable"},
      {"ResponseReachesSink/a header named like a status line",
       "WinHTTP under Wine ends the head at a header line that begins with \"HTTP/\" and "
       "hands the rest of the head over as body"},
      {"ResponseReachesSink/interim answers first",
       "WinHTTP under Wine fails (12152) on these interim answers (100, then 103 with "
       "headers) before the final one"},
      {"ResponseReachesSink/the same after an interim answer",
       "WinHTTP under Wine ends the head at a header line that begins with \"HTTP/\""},
      {"BrokenExchanges/reset in the body",
       "WinHTTP under Wine ends a body whose connection is reset as if it had closed: "
       "the failure is an unexpected end, without the reset's code"},
      {"BrokenExchanges/chunked body cut short",
       "WinHTTP under Wine takes a chunked body whose connection closes mid-chunk for "
       "complete and reports no error"},
      {"SinkStopsOpenStream",
       "WinHTTP under Wine hands a chunk over only once the next one (or the body's end) "
       "arrives: the one chunk of a stream that stays open never comes"},
      {"StoppedStreamKeepsConnectionOnlyWhenItEnds/stream stays open",
       "WinHTTP under Wine hands a chunk over only once the next one (or the body's end) "
       "arrives: the one chunk of a stream that stays open never comes"},
      {"UntrustedCertificateRefused",
       "the test's TLS server is Linux's openssl, which a Windows program cannot start"},
  };
  auto it = reasons.find(name);
  if (it == reasons.end()) return std::nullopt;
  return std::string(it->second);
}

// WinHTTP asks for a kept-alive connection in every request.
std::vector<std::string> addedRequestHeaders() { return {"Connection"}; }

// WinHTTP writes the port out in the URL it sends to a proxy.
std::string asSentToProxy(std::string line) {
  std::size_t url = line.find(' ') + 1;
  std::size_t host = line.find("://", url);
  if (url == 0 || host == std::string::npos) return line;
  const bool https = line.compare(url, host - url, "https") == 0;
  host += 3;
  std::size_t end = line.find_first_of("/ ", host);
  if (end == std::string::npos || line.find(':', host) < end) return line;
  return line.insert(end, https ? ":443" : ":80");
}

}  // namespace quzel::http::clienttest
