// The classification of reset and aborted connections on Windows, where the
// HTTP client reports the system's error code: Winsock's for a reset or an
// aborted connection, and WinHTTP's own for a connection that broke while
// the request was sent or the answer read. A desktop application that is
// not running (or goes away mid-answer) shows up this way as often as by a
// refused connection.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "relay/forwarding.h"

namespace quzel::relay {

bool isConnectionResetError(const http::failure* f) {
  if (f == nullptr) return false;
  return f->osErrno == WSAECONNRESET || f->osErrno == WSAECONNABORTED ||
         f->osErrno == ERROR_WINHTTP_CONNECTION_ERROR;
}

}  // namespace quzel::relay
