// What a thread handle does alike on every system: it moves, and it joins
// its thread when it goes.
#include <utility>

#include "platform/platform.h"

namespace quzel::platform {

thread::thread(thread&& other) noexcept : native_(std::exchange(other.native_, nullptr)) {}

thread& thread::operator=(thread&& other) noexcept {
  if (this != &other) {
    join();
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

thread::~thread() { join(); }

}  // namespace quzel::platform
