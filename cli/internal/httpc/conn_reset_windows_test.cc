#include <gtest/gtest.h>

#include <vector>

#include "httpc/policy.h"

namespace quzel::http::policy {
namespace {

// Windows' codes for a reset, an aborted connection and WinHTTP's broken
// connection are a reset; refused, timed out, unresolved and unrelated codes
// are not, nor is no code at all.
TEST(ConnectionReset, WindowsCodes) {
  struct row {
    const char* name;
    long code;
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
    EXPECT_EQ(r.reset, isConnectionReset(r.code));
  }
}

}  // namespace
}  // namespace quzel::http::policy
