// Windows: the C runtime's copy of the environment, which getenv reads, is
// changed through _putenv_s, which also changes the process's own. An empty
// value removes a variable there, and names do not depend on case.
#include <stdlib.h>

#include <cstdlib>

#include "testutil/environment.h"

namespace quzel::testutil {

namespace {

void put(const char* name, const char* value) { _putenv_s(name, value != nullptr ? value : ""); }

}  // namespace

scopedEnv::scopedEnv(const char* name, const char* value) { set(name, value); }

scopedEnv::scopedEnv(const vars& settings) {
  for (auto [name, value] : settings) set(name, value);
}

void scopedEnv::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put(name, value);
}

scopedEnv::~scopedEnv() {
  // Backwards, so that a variable named twice gets its first value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
}

}  // namespace quzel::testutil
