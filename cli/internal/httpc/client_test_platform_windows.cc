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
      {"UntrustedCertificateRefused",
       "the test's TLS server is Linux's openssl, which a Windows program cannot start"},
  };
  auto it = reasons.find(name);
  if (it == reasons.end()) return std::nullopt;
  return std::string(it->second);
}

// WinHTTP tells only that the connection could not be made.
int refusedCode() { return ERROR_WINHTTP_CANNOT_CONNECT; }

// Winsock's codes come through under Wine, WinHTTP's own on Windows.
bool isResetCode(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED ||
         code == ERROR_WINHTTP_CONNECTION_ERROR;
}

// WinHTTP asks for a kept-alive connection in every request.
std::vector<std::string> addedRequestHeaders() { return {"Connection"}; }

}  // namespace quzel::http::clienttest
