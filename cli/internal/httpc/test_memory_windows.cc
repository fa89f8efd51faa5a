#include "httpc/test_memory.h"

namespace quzel::httptest {

// Windows keeps a peak working set that cannot be reset: the tests skip the
// memory checks.
bool resetPeakMemory() { return false; }

std::optional<std::size_t> peakMemory() { return std::nullopt; }

}  // namespace quzel::httptest
