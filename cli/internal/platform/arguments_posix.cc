// POSIX: the arguments arrive as the bytes the caller passed, UTF-8 on
// every system quzel supports, and are taken as they are.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quzel::platform {

std::vector<std::string> commandArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace quzel::platform
