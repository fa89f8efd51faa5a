#include "testutil/temp_files.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace quzel::testutil {

tempDir::tempDir(const std::string& prefix) {
  std::random_device random;
  path = std::filesystem::temp_directory_path() /
         (prefix + std::to_string(random()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path);
}

tempDir::~tempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quzel::testutil
