// The client against a scripted loopback server: what goes on the wire, what
// reaches the sink, and how requests share connections and threads.
#include "httpc/http_client.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "version/version.h"

namespace quzel::http {
namespace {

using namespace clienttest;

// The forwarding POST: header names exactly as given, nothing that changes
// behaviour added (no Expect for a body above 1 MiB, where libcurl would add
// one; no default Accept or form Content-Type), and the body byte for byte,
// NUL bytes included.
TEST_F(HttpClientTest, PostHeadersAndBodyOnTheWire) {
  scriptedServer server(
      [](const recordedRequest&) { return reply::http(200, "application/json", "{}"); });
  client c(5s);
  std::string body(2 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  const header headers[] = {{"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"},
                            {"Mcp-Session-Id", "s-1"},
                            {"Mcp-Protocol-Version", "2025-03-26"},
                            {"X-Quzel-From", "CLI"}};
  auto ex = post(c, server.baseURL() + "/mcp", body, headers);
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  ASSERT_EQ(1u, server.requestCount());
  const recordedRequest r = server.requests()[0];
  EXPECT_EQ("POST /mcp HTTP/1.1", r.requestLine);
  for (const char* line :
       {"Content-Type: application/json", "Accept: application/json, text/event-stream",
        "Mcp-Session-Id: s-1", "Mcp-Protocol-Version: 2025-03-26", "X-Quzel-From: CLI",
        "User-Agent: quzel/" QUZEL_CLI_VERSION, "Accept-Encoding: gzip",
        "Content-Length: 2097152"}) {
    EXPECT_NE(r.headerLines.end(), std::find(r.headerLines.begin(), r.headerLines.end(), line))
        << line;
  }
  EXPECT_EQ(
      withAddedHeaders({"Accept", "Accept-Encoding", "Content-Length", "Content-Type", "Host",
                        "Mcp-Protocol-Version", "Mcp-Session-Id", "User-Agent", "X-Quzel-From"}),
      headerNames(r));
  EXPECT_TRUE(r.body == body);
}

// A GET or DELETE without body carries no length, no content type and no
// Accept the caller did not ask for; an empty POST body is sent with its
// length.
TEST_F(HttpClientTest, RequestsWithoutBody) {
  scriptedServer server([](const recordedRequest&) { return reply::http(200, "", ""); });
  client c(5s);
  const header mine[] = {{"X-Quzel-From", "CLI"}};
  request del;
  del.method = "DELETE";
  std::string url = server.baseURL() + "/mcp";
  del.url = url;
  del.headers = mine;
  recordingSink sink;
  ASSERT_FALSE(c.send(del, sink).fail);
  ASSERT_FALSE(get(c, server.baseURL() + "/config?x=1").res.fail);
  ASSERT_FALSE(post(c, server.baseURL() + "/empty", "").res.fail);

  auto reqs = server.requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("DELETE /mcp HTTP/1.1", reqs[0].requestLine);
  EXPECT_EQ(withAddedHeaders({"Accept-Encoding", "Host", "User-Agent", "X-Quzel-From"}),
            headerNames(reqs[0]));
  EXPECT_EQ("GET /config?x=1 HTTP/1.1", reqs[1].requestLine);
  EXPECT_EQ(withAddedHeaders({"Accept-Encoding", "Host", "User-Agent"}), headerNames(reqs[1]));
  EXPECT_EQ("POST /empty HTTP/1.1", reqs[2].requestLine);
  EXPECT_EQ("0", reqs[2].header("Content-Length"));
  EXPECT_FALSE(reqs[2].hasHeader("Content-Type"));
}

// Status, the first Content-Type value and the body reach the sink; the head
// is announced once, also for an empty body and after interim answers.
TEST_F(HttpClientTest, ResponseReachesSink) {
  struct row {
    const char* name;
    std::string bytes;
    int status;
    const char* contentType;
    const char* body;
  };
  const row rows[] = {
      {"json", reply::http(200, "application/json", "{\"a\":1}\n").bytes, 200, "application/json",
       "{\"a\":1}\n"},
      {"first content type wins",
       "HTTP/1.1 500 Boom\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
       "Content-Type: text/html\r\nContent-Length: 4\r\n\r\nboom",
       500, "text/event-stream; charset=utf-8", "boom"},
      {"no content type", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "a/b", "abcde"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nContent-Type: x/hint\r\n"
       "Link: </a>\r\n\r\n" +
           reply::http(201, "text/plain", "made").bytes,
       201, "text/plain", "made"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      // Only the first line of a head is its status line.
      {"a header named like a status line",
       "HTTP/1.1 200 OK\r\nHTTP/x: y\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       200, "application/json", "{}"},
      {"the same after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nHTTP/1.1: 500\r\n"
       "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nmade",
       201, "text/plain", "made"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!rowApplies(r.name)) continue;
    scriptedServer server(
        [&](const recordedRequest&) { return act(reply::action::respond, r.bytes); });
    client c(5s);
    auto ex = post(c, server.baseURL() + "/mcp");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ(r.status, ex.res.status);
    EXPECT_EQ(1, ex.sink.heads);
    EXPECT_EQ(r.status, ex.sink.status);
    EXPECT_EQ(r.contentType, ex.sink.contentType);
    EXPECT_EQ(r.body, ex.sink.body);
  }
}

// Discarding at the head ends the request at once, without waiting for a
// body that never comes; status 202 is reported without a failure.
TEST_F(HttpClientTest, DiscardClosesBodyUnread) {
  scriptedServer server([](const recordedRequest&) {
    return act(reply::action::respondThenHang,
               "HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\nfirst part");
  });
  client c(3s);
  request req;
  req.method = "POST";
  std::string url = server.baseURL() + "/mcp";
  req.url = url;
  req.hasBody = true;
  recordingSink sink;
  sink.action = bodyAction::discard;
  result r = c.send(req, sink);
  ASSERT_FALSE(r.fail) << r.fail->text;
  EXPECT_EQ(202, r.status);
  EXPECT_EQ(0, sink.pieces);
}

// An empty 202 needs no closing: its connection serves the next request.
TEST_F(HttpClientTest, DiscardOfEmptyBodyKeepsConnection) {
  scriptedServer server([](const recordedRequest&) {
    return act(reply::action::respond, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
  });
  client c(3s);
  for (int i = 0; i < 2; ++i) {
    request req;
    req.method = "POST";
    std::string url = server.baseURL() + "/mcp";
    req.url = url;
    req.hasBody = true;
    recordingSink sink;
    sink.action = bodyAction::discard;
    result r = c.send(req, sink);
    ASSERT_FALSE(r.fail) << r.fail->text;
    EXPECT_EQ(202, r.status);
  }
  EXPECT_EQ(1u, server.connectionCount());
}

// A sink that has what it needs ends a stream that stays open, without a
// failure.
TEST_F(HttpClientTest, SinkStopsOpenStream) {
  scriptedServer server([](const recordedRequest&) {
    return act(reply::action::respondThenHang,
               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
               "Transfer-Encoding: chunked\r\n\r\n6\r\ndata: \r\n");
  });
  client c(3s);
  sentExchange ex;
  ex.sink.stopAfterFirstPiece = true;
  request req;
  req.method = "POST";
  std::string url = server.baseURL() + "/mcp";
  req.url = url;
  req.hasBody = true;
  ex.res = c.send(req, ex.sink);
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  EXPECT_EQ(200, ex.res.status);
  EXPECT_EQ("data: ", ex.sink.body);
}

// A stream that ends right after the piece the sink stopped at is read to
// its end, so its connection serves the next request; one that stays open
// is cut, and its connection with it.
TEST_F(HttpClientTest, StoppedStreamKeepsConnectionOnlyWhenItEnds) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n6\r\ndata: \r\n";
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "stream ends" : "stream stays open");
    if (!rowApplies(ends ? "stream ends" : "stream stays open")) continue;
    scriptedServer server([&](const recordedRequest& r) {
      if (r.target == "/next") return reply::http(200, "text/plain", "next");
      return ends ? act(reply::action::respond, head + "4\r\nmore\r\n0\r\n\r\n")
                  : act(reply::action::respondThenHang, head);
    });
    client c(3s);
    sentExchange ex;
    ex.sink.stopAfterFirstPiece = true;
    request req;
    req.method = "GET";
    std::string url = server.baseURL() + "/stream";
    req.url = url;
    ex.res = c.send(req, ex.sink);
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ("data: ", ex.sink.body);
    EXPECT_EQ(1, ex.sink.pieces);
    auto next = get(c, server.baseURL() + "/next");
    ASSERT_FALSE(next.res.fail) << next.res.fail->text;
    EXPECT_EQ("next", next.sink.body);
    EXPECT_EQ(ends ? 1u : 2u, server.connectionCount());
  }
}

// No cookie store: a cookie that a server sets is never sent back.
TEST_F(HttpClientTest, CookiesAreNotKept) {
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "text/plain", "ok", "Set-Cookie: session=abc; Path=/\r\n");
  });
  client c(5s);
  ASSERT_FALSE(get(c, server.baseURL() + "/a").res.fail);
  ASSERT_FALSE(get(c, server.baseURL() + "/b").res.fail);
  ASSERT_EQ(2u, server.requestCount());
  EXPECT_FALSE(server.requests()[1].hasHeader("Cookie"));
}

// Idle connections are reused by later requests, also from other threads.
TEST_F(HttpClientTest, ConnectionsAreReused) {
  scriptedServer server([](const recordedRequest&) { return reply::http(200, "", "ok"); });
  client c(5s);
  std::string url = server.baseURL() + "/mcp";
  ASSERT_FALSE(post(c, url).res.fail);
  ASSERT_FALSE(post(c, url).res.fail);
  EXPECT_EQ(1u, server.connectionCount());
  for (int i = 0; i < 2; ++i) {
    std::thread t([&] { EXPECT_FALSE(post(c, url).res.fail); });
    t.join();
  }
  EXPECT_EQ(1u, server.connectionCount());
  EXPECT_EQ(4u, server.requestCount());
}

// Requests at the same time from many threads all succeed.
TEST_F(HttpClientTest, ConcurrentRequests) {
  scriptedServer server([](const recordedRequest& r) {
    reply out = reply::http(200, "text/plain", r.body);
    out.delay = 20ms;
    return out;
  });
  client c(10s);
  std::string url = server.baseURL() + "/mcp";
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 3; ++j) {
        std::string body = std::to_string(i * 100 + j);
        auto ex = post(c, url, body);
        if (!ex.res.fail && ex.sink.body == body) bodies[i] += "+";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ("+++", b);
  EXPECT_EQ(48u, server.requestCount());
  EXPECT_LE(server.connectionCount(), 16u);
}

// `send` returns for every exchange, however soon after the request went
// out its completion comes, and on whichever thread: answered at once,
// refused, or ended by its deadline within a few milliseconds while the
// server takes longer. A completion that raced the waiting thread going to
// sleep once left `send` waiting for good. The loop runs on a thread of its
// own, so that such a wait fails the test instead of hanging it; what the
// loop uses belongs to that thread.
TEST_F(HttpClientTest, SendReturnsForEveryExchange) {
  struct shared {
    std::mutex mu;
    std::condition_variable changed;
    int sent = 0;
    int wrong = 0;
    bool over = false;
  };
  enum class kind { answered, refused, late };
  struct round {
    kind k;
    std::chrono::milliseconds limit;
    int count;
  };
  static constexpr round rounds[] = {
      {kind::answered, 10s, 300}, {kind::refused, 10s, 300}, {kind::late, 1ms, 150},
      {kind::late, 2ms, 150},     {kind::late, 3ms, 150},    {kind::late, 5ms, 150},
  };
  auto st = std::make_shared<shared>();
  std::thread loop([st] {
    scriptedServer server([](const recordedRequest& r) {
      reply out = reply::http(200, "text/plain", "ok");
      if (r.target == "/late") out.delay = 20ms;
      return out;
    });
    const std::string refusedURL =
        "http://127.0.0.1:" + std::to_string(testutil::unusedPort()) + "/mcp";
    for (const round& r : rounds) {
      client c(r.limit);
      for (int i = 0; i < r.count; ++i) {
        recordingSink sink;
        request req;
        req.method = "GET";
        std::string url = r.k == kind::refused ? refusedURL
                          : r.k == kind::late  ? server.baseURL() + "/late"
                                               : server.baseURL() + "/mcp";
        req.url = url;
        result res = c.send(req, sink);
        bool right = r.k == kind::answered  ? !res.fail && sink.body == "ok"
                     : r.k == kind::refused ? res.fail && res.fail->kind == failureKind::refused
                                            : res.fail || sink.body == "ok";
        std::lock_guard lock(st->mu);
        ++st->sent;
        if (!right) ++st->wrong;
      }
    }
    std::lock_guard lock(st->mu);
    st->over = true;
    st->changed.notify_all();
  });
  std::unique_lock lock(st->mu);
  bool over = st->changed.wait_for(lock, 300s, [&] { return st->over; });
  EXPECT_TRUE(over) << "send still waiting after " << st->sent << " exchanges";
  EXPECT_EQ(0, st->wrong);
  lock.unlock();
  if (over)
    loop.join();
  else
    loop.detach();  // stuck for good; the process ends with it
}

// Requests started without waiting run together, redirects included: each
// one's completion comes once, on the client's own thread, after its sink
// has the body. A request that cannot go out completes before `start`
// returns, on the calling thread.
TEST_F(HttpClientTest, StartedRequestsCompleteOnTheClientsThread) {
  scriptedServer server([](const recordedRequest& r) {
    if (r.target.starts_with("/hop/")) return redirectChain(r, 307, 1);
    return reply::http(200, "text/plain", r.body);
  });
  client c(10s);
  constexpr int count = 20;
  struct started {
    std::string body;
    recordingSink sink;
    result res;
    std::atomic<int> completions{0};
    std::thread::id thread;
  };
  std::vector<std::unique_ptr<started>> all;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  const std::string base = server.baseURL();
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) urls.push_back(base + (i % 2 == 0 ? "/hop/0" : "/plain"));
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<started>();
    s->body = "body " + std::to_string(i);
    request req;
    req.method = "POST";
    req.url = urls[static_cast<std::size_t>(i)];
    req.body = s->body;
    req.hasBody = true;
    started* p = s.get();
    all.push_back(std::move(s));
    c.start(req, p->sink, [&, p](result r) {
      p->res = std::move(r);
      p->thread = std::this_thread::get_id();
      ++p->completions;
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done == count; }));
  }
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const started& s = *all[static_cast<std::size_t>(i)];
    EXPECT_EQ(1, s.completions.load());
    EXPECT_NE(std::this_thread::get_id(), s.thread);
    ASSERT_FALSE(s.res.fail) << s.res.fail->text;
    EXPECT_EQ(200, s.res.status);
    EXPECT_EQ(i % 2 == 0 ? "POST " + s.body : s.body, s.sink.body);
  }
  EXPECT_EQ(static_cast<std::size_t>(count + count / 2), server.requestCount());

  // Nothing to send: the completion has come by the time `start` returns.
  recordingSink sink;
  request bad;
  bad.method = "POST";
  bad.url = "http://[::1";
  std::optional<result> got;
  std::thread::id thread;
  c.start(bad, sink, [&](result r) {
    got = std::move(r);
    thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::this_thread::get_id(), thread);
  ASSERT_TRUE(got->fail);
  EXPECT_EQ(failureKind::badURL, got->fail->kind);
  EXPECT_EQ(0, sink.heads);
}

// fetch reads the whole body, or closes it unread outside 2xx when asked.
TEST_F(HttpClientTest, FetchWholeBody) {
  scriptedServer server([](const recordedRequest& r) {
    if (r.target == "/missing")
      return act(
          reply::action::respondThenHang,
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 50\r\n\r\nno");
    return reply::http(200, "application/json", "{\"tools\":[]}");
  });
  client c(3s);
  const header headers[] = {{"X-Quzel-From", "CLI"}};
  request req;
  req.method = "GET";
  std::string url = server.baseURL() + "/config.json";
  req.url = url;
  req.headers = headers;
  response res;
  ASSERT_FALSE(c.fetch(req, res));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("application/json", res.contentType);
  EXPECT_EQ("{\"tools\":[]}", res.body);

  std::string missing = server.baseURL() + "/missing";
  req.url = missing;
  auto fail = c.fetch(req, res, /*readBodyOnlyOn2xx=*/true);
  ASSERT_FALSE(fail) << fail->text;
  EXPECT_EQ(404, res.status);
  EXPECT_EQ("", res.body);
}

}  // namespace
}  // namespace quzel::http
