// Which system errors mean a reset or aborted connection, on every system
// but Windows: a desktop application that is not running (or goes away
// mid-answer) shows up this way as often as by a refused connection.
#include <cerrno>

#include "httpc/policy.h"

namespace quzel::http::policy {

bool isConnectionReset(long code) { return code == ECONNRESET || code == ECONNABORTED; }

}  // namespace quzel::http::policy
