// Files for tests: a fresh directory that is removed afterwards, and a
// file's whole contents. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace quzel::testutil {

/// A new directory under the system's temporary one, its name `prefix` and
/// random digits; removed with everything in it when this ends.
class tempDir {
 public:
  explicit tempDir(const std::string& prefix);
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  std::filesystem::path path;
};

/// The bytes of the file at `p`, empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

}  // namespace quzel::testutil
