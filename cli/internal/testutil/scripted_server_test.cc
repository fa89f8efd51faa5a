#include "testutil/scripted_server.h"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/sockets.h"

namespace quzel::testutil {
namespace {

using namespace std::chrono_literals;

// A raw client connection, so that the server is tested without the HTTP
// client that it is meant to test.
class rawConnection {
 public:
  explicit rawConnection(std::uint16_t port) : s_(connectSocket(port)) {}
  ~rawConnection() {
    if (s_ != kNoSocket) closeSocket(s_);
  }
  bool connected() const { return s_ != kNoSocket; }
  void send(std::string_view bytes) { ASSERT_TRUE(sendBytes(s_, bytes)); }
  // Reads until `n` bytes arrived, the peer ended the connection, or `ms`
  // passed. An end is kept in `ended`, with the error code of a failed read
  // in `lastError`.
  std::string receive(std::size_t n, int ms = 5000) {
    std::string out;
    while (out.size() < n) {
      if (!waiter_.waitReadable(s_, ms)) break;
      char buf[4096];
      long got = receiveSome(s_, buf, sizeof buf);
      if (got < 0) lastError = static_cast<int>(-got);
      if (got <= 0) {
        ended = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  int lastError = 0;
  bool ended = false;

 private:
  socketHandle s_;
  socketWaker waiter_;  // never woken: only its waits with a limit are used
};

// Two requests on one connection, the second with a chunked body: both are
// recorded as they came and answered in turn.
TEST(ScriptedServer, RecordsKeepAliveRequests) {
  scriptedServer server(
      [](const recordedRequest& r) { return reply::http(200, "text/plain", "got " + r.body); });
  rawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  c.send(
      "POST /mcp?x=1 HTTP/1.1\r\nHost: a\r\nX-Quzel-From: CLI\r\n"
      "Content-Length: 5\r\n\r\nhello");
  std::string first = reply::http(200, "text/plain", "got hello").bytes;
  EXPECT_EQ(first, c.receive(first.size()));
  c.send(
      "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n");
  std::string second = reply::http(200, "text/plain", "got abcde").bytes;
  EXPECT_EQ(second, c.receive(second.size()));

  ASSERT_EQ(2u, server.requestCount());
  auto reqs = server.requests();
  EXPECT_EQ("POST /mcp?x=1 HTTP/1.1", reqs[0].requestLine);
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ("/mcp?x=1", reqs[0].target);
  EXPECT_EQ((std::vector<std::string>{"Host: a", "X-Quzel-From: CLI", "Content-Length: 5"}),
            reqs[0].headerLines);
  EXPECT_EQ("CLI", reqs[0].header("x-quzel-from"));
  EXPECT_TRUE(reqs[0].hasHeader("HOST"));
  EXPECT_FALSE(reqs[0].hasHeader("Accept"));
  EXPECT_EQ("", reqs[0].header("Accept"));
  EXPECT_EQ("hello", reqs[0].body);
  EXPECT_EQ("PUT", reqs[1].method);
  EXPECT_EQ("abcde", reqs[1].body);
  EXPECT_EQ(1u, reqs[0].connection);
  EXPECT_EQ(1u, reqs[1].connection);
  EXPECT_EQ(1u, server.connectionCount());
}

TEST(ScriptedServer, HttpReplyHasContentLength) {
  EXPECT_EQ(
      "HTTP/1.1 404 Scripted\r\nContent-Type: a/b\r\nContent-Length: 2\r\n"
      "X: y\r\n\r\nno",
      reply::http(404, "a/b", "no", "X: y\r\n").bytes);
  EXPECT_EQ("HTTP/1.1 204 Scripted\r\nContent-Length: 0\r\n\r\n", reply::http(204, "", "").bytes);
}

// Each misbehaviour as a peer sees it: what arrives, and how the connection
// ends (in order, or with a reset).
TEST(ScriptedServer, Misbehaviours) {
  struct row {
    const char* name;
    reply::action act;
    std::string expected;
    int end;  // 0: an orderly end; 1: a reset; -1: the connection stays open
  };
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npartial";
  const row rows[] = {
      {"respondAndClose", reply::action::respondAndClose, bytes, 0},
      {"close", reply::action::close, "", 0},
      {"reset", reply::action::reset, "", 1},
      {"respondThenReset", reply::action::respondThenReset, bytes, 1},
      {"respondThenHang", reply::action::respondThenHang, bytes, -1},
      {"hang", reply::action::hang, "", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) {
      reply out;
      out.act = r.act;
      out.bytes = bytes;
      return out;
    });
    rawConnection c(server.port());
    c.send("GET / HTTP/1.1\r\n\r\n");
    if (r.end < 0) {
      // Nothing beyond the scripted bytes, and no end within a short wait.
      EXPECT_EQ(r.expected, c.receive(r.expected.size()));
      EXPECT_EQ("", c.receive(1, 200));
      EXPECT_FALSE(c.ended);
      continue;
    }
    EXPECT_EQ(r.expected, c.receive(bytes.size() + 100));
    EXPECT_TRUE(c.ended);
    if (r.end == 0)
      EXPECT_EQ(0, c.lastError);
    else
      EXPECT_TRUE(isResetError(c.lastError)) << c.lastError;
  }
}

// The destructor returns while a connection hangs and while a handler delays.
TEST(ScriptedServer, StopsWhileConnectionsHang) {
  auto start = std::chrono::steady_clock::now();
  {
    scriptedServer server([](const recordedRequest& r) {
      reply out;
      out.act = r.target == "/hang" ? reply::action::hang : reply::action::respond;
      out.delay = r.target == "/slow" ? 60s : 0ms;
      return out;
    });
    rawConnection a(server.port()), b(server.port()), idle(server.port());
    a.send("GET /hang HTTP/1.1\r\n\r\n");
    b.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(server.waitForRequests(2, 5s));
    for (int i = 0; i < 500 && server.connectionCount() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(3u, server.connectionCount());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ScriptedServer, DelayWaitsBeforeAnswering) {
  scriptedServer server([](const recordedRequest&) {
    reply out = reply::http(200, "", "x");
    out.delay = 300ms;
    return out;
  });
  rawConnection c(server.port());
  auto start = std::chrono::steady_clock::now();
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply::http(200, "", "x").bytes, c.receive(40));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ScriptedServer, WaitForRequestsTimesOut) {
  scriptedServer server([](const recordedRequest&) { return reply{}; });
  EXPECT_FALSE(server.waitForRequests(1, 50ms));
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()), server.baseURL());
}

TEST(ScriptedServer, UnusedPortRefuses) {
  rawConnection c(unusedPort());
  EXPECT_FALSE(c.connected());
  rawConnection d(static_cast<std::uint16_t>(std::stoi(nothingListens().substr(17))));
  EXPECT_FALSE(d.connected());
  EXPECT_TRUE(nothingListens("127.0.0.2").starts_with("http://127.0.0.2:"));
}

// With an idle limit, a connection on which no next request begins within
// it after an answer is closed and counted; one where a request has begun,
// one still waiting for its first request, or a server without the limit,
// keeps it open.
TEST(ScriptedServer, IdleLimitClosesIdleConnections) {
  struct row {
    const char* name;
    std::chrono::milliseconds idleLimit;
    std::string afterAnswer;  // sent once the first answer has come
    bool closed;
  };
  const row rows[] = {
      {"idle after an answer", 100ms, "", true},
      {"a next request begun", 100ms, "GET /b HT", false},
      {"no idle limit", 0ms, "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([](const recordedRequest&) { return reply::http(200, "", "x"); },
                          r.idleLimit);
    rawConnection c(server.port());
    c.send("GET /a HTTP/1.1\r\n\r\n");
    const std::string answer = reply::http(200, "", "x").bytes;
    ASSERT_EQ(answer, c.receive(answer.size()));
    c.send(r.afterAnswer);
    EXPECT_EQ("", c.receive(1, 600));
    EXPECT_EQ(r.closed, c.ended);
    EXPECT_EQ(0, c.lastError);
    EXPECT_EQ(r.closed ? 1u : 0u, server.idleCloses());
  }
  scriptedServer server([](const recordedRequest&) { return reply::http(200, "", "x"); }, 100ms);
  rawConnection fresh(server.port());
  EXPECT_EQ("", fresh.receive(1, 600));
  EXPECT_FALSE(fresh.ended);
  EXPECT_EQ(0u, server.idleCloses());
}

// A stream's head and first chunk, as a chunked answer of unknown length.
TEST(ScriptedServer, OpenStreamStartsAChunkedAnswer) {
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1b\r\ndata: {\"id\":1,\"pad\":\"xx\"}\n\n\r\n",
      openStream("text/event-stream", "data: {\"id\":1,\"pad\":\"xx\"}\n\n"));
}

}  // namespace
}  // namespace quzel::testutil
