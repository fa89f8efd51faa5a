// Which system errors mean a reset or aborted connection on Windows, where
// the HTTP client meets the system's error codes: Winsock's for a reset or
// an aborted connection, and WinHTTP's own for a connection that broke while
// the request was sent or the answer read. A desktop application that is
// not running (or goes away mid-answer) shows up this way as often as by a
// refused connection.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "httpc/policy.h"

namespace quzel::http::policy {

bool isConnectionReset(long code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == ERROR_WINHTTP_CONNECTION_ERROR;
}

}  // namespace quzel::http::policy
