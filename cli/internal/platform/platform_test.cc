#include "platform/platform.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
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

TEST(RandomBytes, EmptyBufferIsFine) {
  EXPECT_TRUE(randomBytes(std::span<unsigned char>()));
}

class OpenFileLimit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &original_)); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &original_); }

  static rlimit current() {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now;
  }

  rlimit original_{};
};

TEST_F(OpenFileLimit, StaysWithinTheHardLimitAndNeverDrops) {
  raiseOpenFileLimit();
  rlimit after = current();
  EXPECT_LE(after.rlim_cur, after.rlim_max);
  EXPECT_GE(after.rlim_cur, original_.rlim_cur);
  EXPECT_EQ(original_.rlim_max, after.rlim_max);
  // Raising again changes nothing.
  raiseOpenFileLimit();
  EXPECT_EQ(after.rlim_cur, current().rlim_cur);
}

// From a low soft limit it goes up to the hard limit, or to 10240 where the
// system takes no more than that (macOS).
TEST_F(OpenFileLimit, RaisesALowSoftLimit) {
  constexpr rlim_t low = 256;
  if (original_.rlim_max <= low) GTEST_SKIP() << "hard limit is " << original_.rlim_max;
  rlimit lowered = original_;
  lowered.rlim_cur = low;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));

  raiseOpenFileLimit();
  rlimit after = current();
  EXPECT_GE(after.rlim_cur, std::min<rlim_t>(original_.rlim_max, 10240));
  EXPECT_LE(after.rlim_cur, after.rlim_max);
  EXPECT_EQ(original_.rlim_max, after.rlim_max);
}

}  // namespace
}  // namespace quzel::platform
