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
// ends, so the bound grows by 2 after each 20 ms until all 8 are out, long
// before the first answer; without that the last would wait 9 s.
TEST_F(HttpBoundTest, LongRequestsMakeRoomForTheOthers) {
  scriptedServer server(echoAfter(3s));
  client c(bounded(2, 20ms));
  std::thread burst([&] { EXPECT_EQ(8, postAtOnce(c, server.baseURL() + "/mcp", 8)); });
  EXPECT_TRUE(server.waitForRequests(8, 2500ms)) << server.requestCount() << " arrived";
  burst.join();
}

}  // namespace
}  // namespace quzel::http
