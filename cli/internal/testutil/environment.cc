/*
 * Changes environment variables for one scope: set records the old value, or its absence, in
 * saved_ before each change, and the destructor plays the records back.
 */
#include "testutil/environment.h"

#include <cstdlib>

namespace quzel::testutil {

scopedEnv::scopedEnv(const char* name, const char* value) { set(name, value); }

scopedEnv::scopedEnv(const vars& settings) {
  for (auto [name, value] : settings) set(name, value);
}

void scopedEnv::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  // Copied before the change, since setenv may invalidate the string getenv returned.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

scopedEnv::~scopedEnv() {
  // Backwards, so that a variable named twice gets its first value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace quzel::testutil
