// Connections kept between requests, on the libcurl client: a server may
// close one while no request uses it, or announce that it closes it, and
// the next request still goes through at once on a new connection.
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "httpc/http_client.h"

namespace quzel::http {
namespace {

using namespace clienttest;

// CPU time this process has used, user and system.
std::chrono::milliseconds cpuUsed() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; };
  return std::chrono::milliseconds(ms(u.ru_utime) + ms(u.ru_stime));
}

TEST_F(HttpClientTest, ClosedKeptConnectionsAreLeftBehind) {
  struct row {
    const char* name;
    std::chrono::milliseconds idleLimit;  // the server closes idle connections after it
    const char* extraHeaders;
  };
  const row rows[] = {
      {"closed by the server while idle", 50ms, ""},
      {"closed by the server after each answer", 0ms, "Connection: close\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string headers = r.extraHeaders;
    scriptedServer server(
        [&](const recordedRequest& req) {
          reply out = reply::http(200, "text/plain", req.body, headers);
          if (!headers.empty()) out.act = reply::action::respondAndClose;
          return out;
        },
        r.idleLimit);
    client c(5s);
    for (int i = 0; i < 3; ++i) {
      const std::string body = "call " + std::to_string(i);
      const auto started = std::chrono::steady_clock::now();
      sentExchange ex = post(c, server.baseURL() + "/mcp", body);
      ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
      EXPECT_EQ(200, ex.res.status);
      EXPECT_EQ(body, ex.sink.body);
      // Far below the 5 s limit: the request did not wait on a socket that
      // was no longer watched.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      // The closed connection is not reported to the loop over and over
      // while the client is idle: a loop spinning on it would use the
      // whole wait.
      const auto before = cpuUsed();
      std::this_thread::sleep_for(400ms);
      EXPECT_LT(cpuUsed() - before, 200ms);
    }
    EXPECT_EQ(3u, server.connectionCount());
  }
}

}  // namespace
}  // namespace quzel::http
