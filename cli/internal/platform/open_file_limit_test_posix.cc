#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"

namespace quzel::platform {
namespace {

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
