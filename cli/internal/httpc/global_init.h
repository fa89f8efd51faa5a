// The HTTP layer's set-up for the whole process, for `main`.
#pragma once

namespace quzel::http {

/// Initialises the HTTP layer once for the process. Call from `main` before
/// any thread starts and before the first client is used.
void globalInit();

}  // namespace quzel::http
