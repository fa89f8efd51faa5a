#include "httpc/client_test_platform.h"

namespace quzel::http::clienttest {

std::optional<std::string> notHere(std::string_view) { return std::nullopt; }

std::vector<std::string> addedRequestHeaders() { return {}; }

std::string asSentToProxy(std::string line) { return line; }

}  // namespace quzel::http::clienttest
