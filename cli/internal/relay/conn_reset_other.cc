// The classification of reset and aborted connections: a desktop application
// that is not running (or goes away mid-answer) shows up this way as often as
// by a refused connection.
#include <cerrno>

#include "relay/forwarding.h"

namespace quzel::relay {

bool isConnectionResetError(const http::failure* f) {
  if (f == nullptr) return false;
  return f->osErrno == ECONNRESET || f->osErrno == ECONNABORTED;
}

}  // namespace quzel::relay
