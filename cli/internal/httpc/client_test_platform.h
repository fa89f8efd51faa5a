// For the HTTP client's tests only: what differs between the backends as
// the tests see it, one file per backend (client_test_platform_posix.cc for
// libcurl, client_test_platform_windows.cc for WinHTTP).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quzel::http::clienttest {

/// Why the test or table row `name` ("Test" or "Test/row") cannot apply to
/// this backend or system; absent when it applies.
std::optional<std::string> notHere(std::string_view name);

/// The request headers that the backend adds beyond those the client
/// promises (none, or what the system's HTTP stack always sends).
std::vector<std::string> addedRequestHeaders();

/// The request line `line` ("GET http://host/x HTTP/1.1") as the backend
/// sends it to a proxy: unchanged, or with the scheme's default port
/// written out.
std::string asSentToProxy(std::string line);

}  // namespace quzel::http::clienttest
