// Systems whose writes cannot be told not to wait one by one: the output
// asks for room first.
#include "relay/output_io.h"

namespace quzel::relay::outputIO::detail {

std::size_t writeLineNoWait(int, std::string_view) { return unsupported; }

}  // namespace quzel::relay::outputIO::detail
