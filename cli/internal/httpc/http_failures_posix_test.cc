// How requests fail for want of descriptors, which only POSIX systems
// ration per process.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "httpc/http_client.h"

namespace quzel::http {
namespace {

using namespace clienttest;

// Near the open-file limit a request fails for want of a socket, and it
// leaves a few descriptors free for the rest of the process, which can
// still open a pipe afterwards.
TEST_F(HttpClientTest, ConnectionsLeaveSpareDescriptors) {
  scriptedServer desktop(
      [](const recordedRequest&) { return reply::http(200, "application/json", "{}"); });
  struct row {
    int headroom;  // descriptors free above the lowest free one
    bool refused;
  };
  for (const row& r : {row{10, true}, row{40, false}}) {
    SCOPED_TRACE(r.headroom);
    client c(20s);
    // The first request starts the client's transfer thread, whose own
    // descriptors are then taken; it leaves no connection to reuse.
    post(c, testutil::nothingListens() + "/mcp");
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree + r.headroom);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    auto ex = post(c, desktop.baseURL() + "/mcp");
    int pipeEnds[2];
    const bool piped = ::pipe(pipeEnds) == 0;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (piped) {
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
    }
    EXPECT_TRUE(piped);
    if (r.refused) {
      ASSERT_TRUE(ex.res.fail);
      EXPECT_EQ(failureKind::other, ex.res.fail->kind);
      EXPECT_EQ("Post \"" + desktop.baseURL() + "/mcp\": socket: too many open files",
                ex.res.fail->text);
    } else {
      EXPECT_FALSE(ex.res.fail) << ex.res.fail->text;
      EXPECT_EQ(200, ex.res.status);
    }
  }
}

}  // namespace
}  // namespace quzel::http
