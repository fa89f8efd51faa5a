#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quzel::platform {
namespace {

// Every block of the buffer is written, across the sizes where a source that
// gives a limited amount per call has to be asked again.
TEST(RandomBytes, FillsTheWholeBuffer) {
  for (std::size_t size : {16, 255, 256, 257, 1000, 4096}) {
    SCOPED_TRACE(size);
    for (unsigned char pattern : {0x00, 0xff}) {
      std::vector<unsigned char> bytes(size, pattern);
      ASSERT_TRUE(randomBytes(bytes));
      // A 16-byte block left as it was would be a 2^-128 chance; the last
      // block is checked from the end, so that a tail is never skipped.
      auto untouched = [&](std::size_t at) {
        auto block = std::span(bytes).subspan(at, 16);
        return std::all_of(block.begin(), block.end(),
                           [&](unsigned char b) { return b == pattern; });
      };
      for (std::size_t at = 0; at + 16 <= size; at += 16) {
        EXPECT_FALSE(untouched(at)) << "block at " << at << " not written";
      }
      EXPECT_FALSE(untouched(size - 16)) << "the last 16 bytes not written";
    }
  }
}

TEST(RandomBytes, DiffersBetweenCalls) {
  std::set<std::vector<unsigned char>> seen;
  for (int i = 0; i < 100; ++i) {
    std::vector<unsigned char> id(16);
    ASSERT_TRUE(randomBytes(id));
    EXPECT_TRUE(seen.insert(id).second) << "a 16-byte value came twice";
  }
}

// Far from a randomness test: it catches a source that fills only some bits
// or repeats a short pattern. 4096 uniform bytes show about 255 of the 256
// values; fewer than 200 has a chance far below 2^-100.
TEST(RandomBytes, UsesEveryBit) {
  std::vector<unsigned char> bytes(4096);
  ASSERT_TRUE(randomBytes(bytes));
  std::set<unsigned char> values(bytes.begin(), bytes.end());
  EXPECT_GT(values.size(), 200u);
}

TEST(RandomBytes, EmptyBufferIsFine) { EXPECT_TRUE(randomBytes(std::span<unsigned char>())); }

// The function runs once with its argument, on a thread other than the
// caller's, whatever stack is asked for; `join` returns only once it has
// ended, and leaves the handle empty.
TEST(Thread, RunsTheFunctionAndJoinWaitsForItsEnd) {
  struct call {
    std::atomic<int> runs{0};
    std::thread::id on;
  };
  for (std::size_t stack : {64u * 1024, 256u * 1024, 4u * 1024 * 1024}) {
    SCOPED_TRACE(stack);
    call c;
    thread t = thread::start(
        [](void* p) {
          auto* c = static_cast<call*>(p);
          c->on = std::this_thread::get_id();
          // Late enough that a join that did not wait would see no run.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          ++c->runs;
        },
        &c, stack);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t.isCurrent());
    t.join();
    EXPECT_FALSE(t);
    EXPECT_EQ(1, c.runs.load());
    EXPECT_NE(std::this_thread::get_id(), c.on);
  }
}

// Dropping a handle joins its thread; a moved-from handle is empty, and
// joining an empty one does nothing.
TEST(Thread, DestructorJoinsAndMovesLeaveEmptyHandles) {
  std::atomic<bool> ended{false};
  auto slowly = [](void* p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    *static_cast<std::atomic<bool>*>(p) = true;
  };
  {
    thread first = thread::start(slowly, &ended, 64 * 1024);
    ASSERT_TRUE(first);
    thread second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(second);
    thread third;
    third = std::move(second);
    EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
    first.join();
  }
  EXPECT_TRUE(ended.load());

  thread none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.isCurrent());
  none.join();
  EXPECT_FALSE(none);
}

// A thread that joins its own handle does not wait for itself: it lets the
// handle go and goes on, and knows itself by the handle.
TEST(Thread, JoinOnTheThreadItselfLetsItGo) {
  struct self {
    std::mutex mu;
    std::condition_variable cv;
    thread handle;
    bool handed = false;
    bool wasCurrent = false;
    bool emptied = false;
    bool done = false;
  };
  self s;
  std::unique_lock lock(s.mu);
  s.handle = thread::start(
      [](void* p) {
        auto* s = static_cast<self*>(p);
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [s] { return s->handed; });
        s->wasCurrent = s->handle.isCurrent();
        s->handle.join();
        s->emptied = !s->handle;
        s->done = true;
        s->cv.notify_all();
      },
      &s, 64 * 1024);
  ASSERT_TRUE(s.handle);
  EXPECT_FALSE(s.handle.isCurrent());
  s.handed = true;
  s.cv.notify_all();
  ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.done; }));
  EXPECT_TRUE(s.wasCurrent);
  EXPECT_TRUE(s.emptied);
}

}  // namespace
}  // namespace quzel::platform
