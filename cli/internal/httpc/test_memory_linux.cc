#include "httpc/test_memory.h"

#include <fstream>
#include <string>

namespace quzel::httptest {

bool resetPeakMemory() {
  // "5" resets the peak (VmHWM) to the present resident size.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

std::optional<std::size_t> peakMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

}  // namespace quzel::httptest
