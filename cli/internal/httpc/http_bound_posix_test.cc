// How many requests the libcurl client carries at once: a burst takes its
// turns on a bounded set of connections, and long requests make the bound
// grow so that the others do not wait behind them.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "httpc/http_client.h"

namespace quzel::http {
namespace {

using namespace clienttest;

class HttpBoundTest : public HttpClientTest {
 protected:
  // Posts `n` requests at once, each from a thread of its own, and gives
  // how many came back 200 with their own body.
  int postAtOnce(client& c, const std::string& url, int n) {
    std::vector<std::thread> threads;
    std::vector<int> ok(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        std::string body = std::to_string(i);
        sentExchange ex = post(c, url, body);
        ok[static_cast<std::size_t>(i)] =
            !ex.res.fail && ex.res.status == 200 && ex.sink.body == body;
      });
    }
    for (std::thread& th : threads) th.join();
    int answered = 0;
    for (int v : ok) answered += v;
    return answered;
  }

  // A server that echoes each body after `delay`.
  static scriptedServer::handler echoAfter(std::chrono::milliseconds delay) {
    return [delay](const recordedRequest& r) {
      reply out = reply::http(200, "text/plain", r.body);
      out.delay = delay;
      return out;
    };
  }

  // A server that echoes each body after a delay the body names: "held"
  // 6 s, "slow ..." 1 s, anything else 3 s.
  static scriptedServer::handler echoAfterWhatTheBodySays() {
    return [](const recordedRequest& r) {
      reply out = reply::http(200, "text/plain", r.body);
      out.delay = r.body == "held" ? 6s : r.body.starts_with("slow") ? 1s : 3s;
      return out;
    };
  }

  static settings bounded(std::size_t running, std::chrono::milliseconds growAfter) {
    settings s;
    s.limit = 20s;
    s.running = running;
    s.growAfter = growAfter;
    return s;
  }
};

// 24 requests at once with room for 3: each is answered, and no more than
// 3 connections ever carry them (they are kept and reused, not closed as
// each request ends).
TEST_F(HttpBoundTest, ABurstTakesTurnsOnTheBoundedConnections) {
  scriptedServer server(echoAfter(20ms));
  client c(bounded(3, 60s));
  EXPECT_EQ(24, postAtOnce(c, server.baseURL() + "/mcp", 24));
  EXPECT_EQ(24u, server.requestCount());
  EXPECT_LE(server.connectionCount(), 3u);
}

// 8 requests that the server holds for 3 s, with room for 2: none of them
// ends, so the bound grows by 2 after 20 ms, then by 4 after 20 ms more, and
// all 8 are out long before the first answer; without that the last would
// wait 9 s.
TEST_F(HttpBoundTest, LongRequestsMakeRoomForTheOthers) {
  scriptedServer server(echoAfter(3s));
  client c(bounded(2, 20ms));
  std::thread burst([&] { EXPECT_EQ(8, postAtOnce(c, server.baseURL() + "/mcp", 8)); });
  EXPECT_TRUE(server.waitForRequests(8, 2500ms)) << server.requestCount() << " arrived";
  burst.join();
}

// What the calls of a finished batch took says nothing of the next: after
// four calls that each took 1 s (enough to make a burst's wait before
// growing 250 ms), 14 requests held 3 s with room for 2 all reach the
// server after the bound has grown three times, 20 ms apart, long before a
// wait of 250 ms for each step would let them.
TEST_F(HttpBoundTest, ASlowBatchDoesNotSlowTheGrowthForTheNext) {
  scriptedServer server(echoAfterWhatTheBodySays());
  client c(bounded(2, 20ms));
  {
    std::vector<std::thread> slow;
    for (int i = 0; i < 4; ++i) {
      slow.emplace_back([&, i] {
        sentExchange ex = post(c, server.baseURL() + "/mcp", "slow " + std::to_string(i));
        EXPECT_EQ(200, ex.res.status);
      });
    }
    for (std::thread& th : slow) th.join();
  }
  ASSERT_EQ(4u, server.requestCount());
  std::thread burst([&] { EXPECT_EQ(14, postAtOnce(c, server.baseURL() + "/mcp", 14)); });
  EXPECT_TRUE(server.waitForRequests(18, 450ms)) << server.requestCount() - 4 << " of 14 arrived";
  burst.join();
}

// Each growth before a request ends doubles the step: 16 requests held 3 s
// with room for 1, growing after 100 ms, are all out after four steps
// (1, 2, 4, 8, 16); in steps of 1 the last would leave after 1.5 s.
TEST_F(HttpBoundTest, GrowthDoublesWhileNoneEnds) {
  scriptedServer server(echoAfter(3s));
  client c(bounded(1, 100ms));
  std::thread burst([&] { EXPECT_EQ(16, postAtOnce(c, server.baseURL() + "/mcp", 16)); });
  EXPECT_TRUE(server.waitForRequests(16, 1000ms)) << server.requestCount() << " arrived";
  burst.join();
}

// However long requests have lately taken, one waits at most 250 ms before
// the bound grows. Beside a request held throughout (so that the client is
// never idle), four requests of 1 s each, one after another, make twice
// what requests take about 830 ms; then of two requests at once with room
// for 2, the second still leaves within 600 ms.
TEST_F(HttpBoundTest, NoRequestWaitsLongBehindLongOnes) {
  scriptedServer server(echoAfterWhatTheBodySays());
  client c(bounded(2, 20ms));
  std::thread held([&] { EXPECT_EQ(200, post(c, server.baseURL() + "/mcp", "held").res.status); });
  ASSERT_TRUE(server.waitForRequests(1, 2s));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(200, post(c, server.baseURL() + "/mcp", "slow " + std::to_string(i)).res.status);
  }
  ASSERT_EQ(5u, server.requestCount());
  std::thread burst([&] { EXPECT_EQ(2, postAtOnce(c, server.baseURL() + "/mcp", 2)); });
  EXPECT_TRUE(server.waitForRequests(7, 600ms)) << server.requestCount() - 5 << " of 2 arrived";
  burst.join();
  held.join();
}

}  // namespace
}  // namespace quzel::http
