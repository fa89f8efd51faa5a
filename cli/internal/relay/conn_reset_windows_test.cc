#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/forwarding.h"

namespace quzel::relay {
namespace {

// Windows' codes for a reset, an aborted connection and WinHTTP's broken
// connection count; refused, timed out, unresolved and unrelated codes do
// not, nor does no code at all.
TEST(ConnectionReset, WindowsCodes) {
  struct row {
    const char* name;
    int code;
    bool reset;
  };
  const std::vector<row> rows = {
      {"WSAECONNRESET", 10054, true},
      {"WSAECONNABORTED", 10053, true},
      {"ERROR_WINHTTP_CONNECTION_ERROR", 12030, true},
      {"ERROR_WINHTTP_CANNOT_CONNECT", 12029, false},
      {"ERROR_WINHTTP_TIMEOUT", 12002, false},
      {"ERROR_WINHTTP_NAME_NOT_RESOLVED", 12007, false},
      {"WSAECONNREFUSED", 10061, false},
      {"ERROR_BROKEN_PIPE", 109, false},
      {"none", 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::failure f;
    f.osErrno = r.code;
    f.readingBody = true;
    EXPECT_EQ(r.reset, isConnectionResetError(&f));
  }
  EXPECT_FALSE(isConnectionResetError(nullptr));
}

}  // namespace
}  // namespace quzel::relay
