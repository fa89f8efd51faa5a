#include "httpc/test_memory.h"

namespace quzel::httptest {

// No portable way to reset the peak: the tests skip the memory checks.
bool resetPeakMemory() { return false; }

std::optional<std::size_t> peakMemory() { return std::nullopt; }

}  // namespace quzel::httptest
