// The HTTP layer's set-up for the whole process, for `main`.
#pragma once

namespace quzel::http {

/// Initialises the HTTP layer once for the process, and sets the allocator up
/// for the bodies it carries (`platform::tuneAllocator`). Call from `main`
/// before any thread starts and before the first client is used.
void globalInit();

}  // namespace quzel::http
