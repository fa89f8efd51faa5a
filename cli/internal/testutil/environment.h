// The process environment in tests: the proxy variables that tests clear so
// that the host's settings play no part, and setting variables for the
// length of one scope. Test code only; not for use while other threads read
// the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quzel::testutil {

/// Every variable that can route an HTTP request through a proxy.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                  "https_proxy", "ALL_PROXY",  "all_proxy",
                                                  "NO_PROXY",    "no_proxy"};

/// Sets (or with a null value removes) environment variables for the length
/// of one scope, and restores what they were after.
class scopedEnv {
 public:
  using vars = std::vector<std::pair<const char*, const char*>>;
  scopedEnv(const char* name, const char* value);
  explicit scopedEnv(const vars& settings);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  void set(const char* name, const char* value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quzel::testutil
