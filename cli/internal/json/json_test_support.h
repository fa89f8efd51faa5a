// Shared by the json module's tests: the allocation hooks of the test binary
// (json_test_support.cc), a thread with a small stack, and values to test.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace quzel::json {

/// Allocations made by the calling thread so far (json_test.cc replaces the
/// global operator new to count them).
extern thread_local std::size_t allocationCount;

/// When not zero, the calling thread's allocation with this count fails (the
/// plain operator new throws std::bad_alloc, the nothrow one gives null).
extern thread_local std::size_t failingAllocation;

/// When not zero, the calling thread's allocations of more bytes fail.
extern thread_local std::size_t largestAllocation;

/// Runs `body` on a thread whose stack is only 64 KiB, so that any recursion
/// in proportion to the nesting depth overflows it.
inline void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&body)) == 0) {
    pthread_join(thread, nullptr);
  } else {
    std::abort();
  }
  pthread_attr_destroy(&attr);
}

/// `s` quoted and escaped, for test traces.
inline std::string printable(std::string_view s) { return testing::PrintToString(std::string(s)); }

/// `depth` arrays, one inside the other, around `inner`.
inline std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

/// `depth` objects, each the member "a" of the one around it, around 1.
inline std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

/// A text and the bytes written for it.
struct stringCase {
  std::string_view text;
  std::string_view written;
};

}  // namespace quzel::json
