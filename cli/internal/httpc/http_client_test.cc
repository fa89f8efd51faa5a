#include "httpc/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "httpc/test_memory.h"
#include "testutil/child_process.h"
#include "testutil/scripted_server.h"

namespace quzel::http {
namespace {

using namespace std::chrono_literals;
using testutil::recordedRequest;
using testutil::reply;
using testutil::scriptedServer;

const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",  "no_proxy",
                                       "ALL_PROXY",  "all_proxy"};

// Sets environment variables for one scope and restores them after; a null
// value removes the variable.
class scopedEnv {
 public:
  using vars = std::vector<std::pair<const char*, const char*>>;
  explicit scopedEnv(const vars& vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records what the client hands to a sink.
class recordingSink : public responseSink {
 public:
  bodyAction onHead(int status, std::string_view contentType) override {
    ++heads;
    this->status = status;
    this->contentType = contentType;
    return action;
  }
  bool onBody(std::string_view piece) override {
    body += piece;
    ++pieces;
    return !stopAfterFirstPiece;
  }

  bodyAction action = bodyAction::read;
  bool stopAfterFirstPiece = false;
  int heads = 0;
  int pieces = 0;
  int status = 0;
  std::string contentType;
  std::string body;
};

struct exchange {
  result res;
  recordingSink sink;
};

// Every test starts without proxy settings, whatever the machine has.
class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { globalInit(); }

  exchange post(client& c, const std::string& url, std::string_view body = "{}",
                std::span<const header> headers = {}) {
    request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.hasBody = true;
    exchange ex;
    ex.res = c.send(req, ex.sink);
    return ex;
  }

  exchange get(client& c, const std::string& url) {
    request req;
    req.method = "GET";
    req.url = url;
    exchange ex;
    ex.res = c.send(req, ex.sink);
    return ex;
  }

  static scopedEnv::vars unsetProxies() {
    scopedEnv::vars out;
    for (const char* name : kProxyVariables) out.emplace_back(name, nullptr);
    return out;
  }
  scopedEnv noProxies_{unsetProxies()};
};

std::vector<std::string> headerNames(const recordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& line : r.headerLines) names.push_back(line.substr(0, line.find(':')));
  std::sort(names.begin(), names.end());
  return names;
}

reply act(reply::action a, std::string bytes = {}) {
  reply r;
  r.act = a;
  r.bytes = std::move(bytes);
  return r;
}

// The forwarding POST: header names exactly as given, nothing that changes
// behaviour added (no Expect for a body above 1 MiB, where libcurl would add
// one; no default Accept or form Content-Type), and the body byte for byte,
// NUL bytes included.
TEST_F(HttpClientTest, PostHeadersAndBodyOnTheWire) {
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "application/json", "{}");
  });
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
  EXPECT_EQ((std::vector<std::string>{"Accept", "Accept-Encoding", "Content-Length",
                                      "Content-Type", "Host", "Mcp-Protocol-Version",
                                      "Mcp-Session-Id", "User-Agent", "X-Quzel-From"}),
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
  EXPECT_EQ((std::vector<std::string>{"Accept-Encoding", "Host", "User-Agent", "X-Quzel-From"}),
            headerNames(reqs[0]));
  EXPECT_EQ("GET /config?x=1 HTTP/1.1", reqs[1].requestLine);
  EXPECT_EQ((std::vector<std::string>{"Accept-Encoding", "Host", "User-Agent"}),
            headerNames(reqs[1]));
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
      {"json", reply::http(200, "application/json", "{\"a\":1}\n").bytes, 200,
       "application/json", "{\"a\":1}\n"},
      {"first content type wins",
       "HTTP/1.1 500 Boom\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
       "Content-Type: text/html\r\nContent-Length: 4\r\n\r\nboom",
       500, "text/event-stream; charset=utf-8", "boom"},
      {"no content type", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "a/b", "abcde"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nContent-Type: x/hint\r\n"
       "Link: </a>\r\n\r\n" + reply::http(201, "text/plain", "made").bytes,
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
    scriptedServer server([&](const recordedRequest&) { return act(reply::action::respond, r.bytes); });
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
  exchange ex;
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
    scriptedServer server([&](const recordedRequest& r) {
      if (r.target == "/next") return reply::http(200, "text/plain", "next");
      return ends ? act(reply::action::respond, head + "4\r\nmore\r\n0\r\n\r\n")
                  : act(reply::action::respondThenHang, head);
    });
    client c(3s);
    exchange ex;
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

// Serves a redirect chain: "/hop/N" redirects with `status` to "/hop/N+1"
// until `hops` redirects were made, then answers 200 with the method and
// body it got.
reply redirectChain(const recordedRequest& r, int status, int hops) {
  int n = std::atoi(r.target.c_str() + std::string("/hop/").size());
  if (n < hops)
    return reply::http(status, "text/plain", "moved",
                       "Location: /hop/" + std::to_string(n + 1) + "\r\n");
  return reply::http(200, "text/plain", r.method + " " + r.body);
}

// 301, 302 and 303 turn a POST into a GET without body or content type;
// 307 and 308 repeat it. Other headers stay, and only the final answer
// reaches the sink.
TEST_F(HttpClientTest, RedirectsChangeMethodAsUsual) {
  const std::pair<int, const char*> rows[] = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST {\"m\":1}"}, {308, "POST {\"m\":1}"}};
  for (auto [status, expected] : rows) {
    SCOPED_TRACE(status);
    scriptedServer server([status](const recordedRequest& r) { return redirectChain(r, status, 1); });
    client c(5s);
    const header headers[] = {{"Content-Type", "application/json"}, {"X-Quzel-From", "CLI"}};
    auto ex = post(c, server.baseURL() + "/hop/0", "{\"m\":1}", headers);
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ(200, ex.res.status);
    EXPECT_EQ(1, ex.sink.heads);
    EXPECT_EQ(expected, ex.sink.body);
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/hop/1", reqs[1].target);
    EXPECT_EQ("CLI", reqs[1].header("X-Quzel-From"));
    EXPECT_EQ(status >= 307, reqs[1].hasHeader("Content-Type"));
    // Both hops used the same kept-alive connection.
    EXPECT_EQ(1u, server.connectionCount());
  }
}

// Ten redirects are followed; the eleventh is a failure.
TEST_F(HttpClientTest, AtMostTenRedirects) {
  {
    scriptedServer server([](const recordedRequest& r) { return redirectChain(r, 302, 10); });
    client c(5s);
    auto ex = get(c, server.baseURL() + "/hop/0");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ("GET ", ex.sink.body);
    EXPECT_EQ(11u, server.requestCount());
  }
  scriptedServer server([](const recordedRequest& r) { return redirectChain(r, 302, 11); });
  client c(5s);
  auto ex = post(c, server.baseURL() + "/hop/0");
  ASSERT_TRUE(ex.res.fail);
  EXPECT_EQ("Post \"" + server.baseURL() + "/hop/11\": stopped after 10 redirects",
            ex.res.fail->text);
  EXPECT_FALSE(ex.res.fail->connecting);
  EXPECT_FALSE(ex.res.fail->timeout);
  EXPECT_EQ(11u, server.requestCount());
  EXPECT_EQ(0, ex.sink.heads);
}

// A redirect may lead only to http or https: a local file is never read and
// no other protocol is spoken.
TEST_F(HttpClientTest, RedirectToOtherSchemeRefused) {
  auto secret = std::filesystem::temp_directory_path() / "quzel_http_client_test_secret";
  std::ofstream(secret) << "secret contents";
  const std::string targets[] = {"file://" + secret.string(), "ftp://127.0.0.1/x",
                                 "gopher://127.0.0.1/x"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    scriptedServer server([&](const recordedRequest&) {
      return reply::http(302, "", "", "Location: " + target + "\r\n");
    });
    client c(5s);
    auto ex = post(c, server.baseURL() + "/mcp");
    ASSERT_TRUE(ex.res.fail);
    std::string scheme = target.substr(0, target.find(':'));
    EXPECT_EQ("Post \"" + target + "\": unsupported protocol scheme \"" + scheme + "\"",
              ex.res.fail->text);
    EXPECT_FALSE(ex.res.fail->connecting);
    EXPECT_EQ(0, ex.sink.heads);
    EXPECT_EQ("", ex.sink.body);
    EXPECT_EQ(1u, server.requestCount());
  }
  std::filesystem::remove(secret);
}

// Request URLs of other schemes fail before anything is sent; URLs that do
// not parse give the parse failure.
TEST_F(HttpClientTest, UnsupportedAndUnparseableURLs) {
  struct row {
    std::string url;
    std::string text;  // the whole text, or its beginning for parse failures
    bool badURL;
  };
  const row rows[] = {
      {"file:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\"",
       false},
      {"FILE:///etc/passwd", "Post \"FILE:///etc/passwd\": unsupported protocol scheme \"file\"",
       false},
      {"ftp://127.0.0.1/x", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       false},
      {"dict://127.0.0.1/x", "Post \"dict://127.0.0.1/x\": unsupported protocol scheme \"dict\"",
       false},
      {"http://[::1", "parse \"http://[::1\": ", true},
      {"no scheme at all", "parse \"no scheme at all\": ", true},
      {"http://127.0.0.1:99999/", "parse \"http://127.0.0.1:99999/\": ", true},
      {"", "parse \"\": ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    client c(5s);
    auto ex = post(c, r.url);
    ASSERT_TRUE(ex.res.fail);
    EXPECT_EQ(r.badURL, ex.res.fail->badURL);
    EXPECT_FALSE(ex.res.fail->connecting);
    if (r.badURL) {
      EXPECT_TRUE(ex.res.fail->text.starts_with(r.text)) << ex.res.fail->text;
      EXPECT_GT(ex.res.fail->text.size(), r.text.size()) << "a reason follows";
    } else {
      EXPECT_EQ(r.text, ex.res.fail->text);
    }
    EXPECT_EQ(0, ex.sink.heads);
  }
}

// A password in a URL does not appear in failure texts, wherever it stands
// and whatever it holds; a password that holds "/", "?" or "#" leaves a URL
// that does not parse.
TEST_F(HttpClientTest, PasswordHiddenInFailureText) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(testutil::unusedPort());
  struct row {
    std::string url;
    std::string text;
  };
  const row rows[] = {
      {"http://user:hunter2@" + hostPort + "/x",
       "Post \"http://user:***@" + hostPort + "/x\": connection refused"},
      {"http://user:S3C#RETPW@" + hostPort + "/mcp",
       "parse \"http://user:***@" + hostPort + "/mcp\": invalid port after host"},
      {"http://user:S3C?RETPW@" + hostPort + "/mcp",
       "parse \"http://user:***@" + hostPort + "/mcp\": invalid port after host"},
      {"http://user:S3C/RETPW@" + hostPort + "/mcp",
       "parse \"http://user:***@" + hostPort + "/mcp\": invalid port after host"},
      {"ftp://user:S3CRETPW@" + hostPort + "/x",
       "Post \"ftp://user:***@" + hostPort + "/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    client c(5s);
    auto ex = post(c, r.url);
    ASSERT_TRUE(ex.res.fail);
    EXPECT_EQ(r.text, ex.res.fail->text);
  }
  // A redirect's target too.
  scriptedServer server([&](const recordedRequest&) {
    return reply::http(307, "", "", "Location: http://user:S3C#RETPW@" + hostPort + "/next\r\n");
  });
  client c(5s);
  auto ex = post(c, server.baseURL() + "/mcp");
  ASSERT_TRUE(ex.res.fail);
  EXPECT_EQ("Post \"http://user:***@" + hostPort + "/next\": invalid port after host",
            ex.res.fail->text);
}

// Nothing listening: a connection failure at once (not the time limit),
// with the OS error number.
TEST_F(HttpClientTest, RefusedConnection) {
  std::string url = "http://127.0.0.1:" + std::to_string(testutil::unusedPort()) + "/mcp";
  client c(20s);
  auto ex = post(c, url);
  ASSERT_TRUE(ex.res.fail);
  const failure& f = *ex.res.fail;
  EXPECT_TRUE(f.connecting);
  EXPECT_FALSE(f.nameResolution);
  EXPECT_FALSE(f.timeout);
  EXPECT_FALSE(f.readingBody);
  EXPECT_EQ(ECONNREFUSED, f.osErrno);
  EXPECT_EQ("Post \"" + url + "\": connection refused", f.text);
}

// Near the open-file limit a request fails for want of a socket, and it
// leaves a few descriptors free for the rest of the process, which can
// still open a pipe afterwards.
TEST_F(HttpClientTest, ConnectionsLeaveSpareDescriptors) {
  scriptedServer desktop([](const recordedRequest&) {
    return reply::http(200, "application/json", "{}");
  });
  struct row {
    int headroom;  // descriptors free above the lowest free one
    bool refused;
  };
  for (const row& r : {row{10, true}, row{40, false}}) {
    SCOPED_TRACE(r.headroom);
    client c(20s);
    // The first request starts the client's transfer thread, whose own
    // descriptors are then taken; it leaves no connection to reuse.
    post(c, "http://127.0.0.1:" + std::to_string(testutil::unusedPort()) + "/mcp");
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
      EXPECT_FALSE(ex.res.fail->connecting);
      EXPECT_EQ(EMFILE, ex.res.fail->osErrno);
      EXPECT_EQ("Post \"" + desktop.baseURL() + "/mcp\": socket: too many open files",
                ex.res.fail->text);
    } else {
      EXPECT_FALSE(ex.res.fail) << ex.res.fail->text;
      EXPECT_EQ(200, ex.res.status);
    }
  }
}

TEST_F(HttpClientTest, UnresolvableHost) {
  client c(20s);
  auto ex = get(c, "http://nonexistent.invalid/x");
  ASSERT_TRUE(ex.res.fail);
  EXPECT_TRUE(ex.res.fail->connecting);
  EXPECT_TRUE(ex.res.fail->nameResolution);
  EXPECT_FALSE(ex.res.fail->timeout);
  EXPECT_TRUE(ex.res.fail->text.starts_with("Get \"http://nonexistent.invalid/x\": "))
      << ex.res.fail->text;
}

// How each way of breaking off an exchange is reported.
TEST_F(HttpClientTest, BrokenExchanges) {
  struct row {
    const char* name;
    reply answer;
    int osErrno;
    bool readingBody;
    const char* cause;  // null: not checked beyond being present
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: 20\r\n\r\n{\"partial\":";
  const row rows[] = {
      {"reset before the answer", act(reply::action::reset), ECONNRESET, false,
       "connection reset by peer"},
      {"reset in the body", act(reply::action::respondThenReset, head), ECONNRESET, true,
       "connection reset by peer"},
      {"closed without answer", act(reply::action::close), 0, false,
       "connection closed before an answer arrived"},
      {"body cut short", act(reply::action::respondAndClose, head), 0, true, "unexpected EOF"},
      {"chunked body cut short",
       act(reply::action::respondAndClose,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"),
       0, true, nullptr},
      {"bad gzip", act(reply::action::respond,
                       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 7\r\n\r\n"
                       "notgzip"),
       0, true, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) { return r.answer; });
    client c(10s);
    std::string url = server.baseURL() + "/mcp";
    auto ex = post(c, url);
    ASSERT_TRUE(ex.res.fail);
    const failure& f = *ex.res.fail;
    EXPECT_EQ(r.osErrno, f.osErrno);
    EXPECT_EQ(r.readingBody, f.readingBody);
    EXPECT_FALSE(f.connecting);
    EXPECT_FALSE(f.nameResolution);
    EXPECT_FALSE(f.timeout);
    EXPECT_FALSE(f.badURL);
    EXPECT_FALSE(f.text.empty());
    // A failure in the body is described by its cause alone.
    std::string prefix = "Post \"" + url + "\": ";
    EXPECT_EQ(!r.readingBody, f.text.starts_with(prefix)) << f.text;
    if (r.cause) {
      EXPECT_EQ(r.readingBody ? r.cause : prefix + r.cause, f.text);
    }
  }
}

// The overall limit is a time-out wherever it strikes.
TEST_F(HttpClientTest, OverallLimitIsTimeout) {
  struct row {
    const char* name;
    reply answer;
    bool readingBody;
  };
  const row rows[] = {
      {"no answer", act(reply::action::hang), false},
      {"body never ends",
       act(reply::action::respondThenHang,
           "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"),
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) { return r.answer; });
    client c(300ms);
    auto ex = post(c, server.baseURL() + "/mcp");
    ASSERT_TRUE(ex.res.fail);
    EXPECT_TRUE(ex.res.fail->timeout);
    EXPECT_FALSE(ex.res.fail->connecting);
    EXPECT_EQ(r.readingBody, ex.res.fail->readingBody);
    EXPECT_EQ(0, ex.res.fail->osErrno);
  }
}

// A listener whose accept queue is full: further connection attempts get no
// answer and hang in the handshake.
class stuckListener {
 public:
  stuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~stuckListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A connection attempt that runs out of its own limit is a connection
// failure; the overall limit expiring while connecting is a time-out.
TEST_F(HttpClientTest, ConnectLimitVersusOverallLimit) {
  stuckListener stuck;
  {
    client c(10s, 300ms);
    auto ex = post(c, stuck.url());
    ASSERT_TRUE(ex.res.fail);
    EXPECT_TRUE(ex.res.fail->connecting) << ex.res.fail->text;
    EXPECT_FALSE(ex.res.fail->timeout);
  }
  client c(300ms, 10s);
  auto ex = post(c, stuck.url());
  ASSERT_TRUE(ex.res.fail);
  EXPECT_TRUE(ex.res.fail->timeout) << ex.res.fail->text;
  EXPECT_FALSE(ex.res.fail->connecting);
}

TEST_F(HttpClientTest, GzipIsRequestedAndDecoded) {
  static constexpr char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x4d\xce\x4f\x49\x4d\x51\xb2\x52"
      "\x4a\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x54\xaa\x05\x00\xf0\xe7\x5a\x55\x17\x00\x00\x00";
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "application/json", std::string_view(gz, sizeof gz - 1),
                       "Content-Encoding: gzip\r\n");
  });
  client c(5s);
  auto ex = get(c, server.baseURL() + "/config");
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  EXPECT_EQ("{\"decoded\":\"gzip body\"}", ex.sink.body);
  EXPECT_EQ("gzip", server.requests()[0].header("Accept-Encoding"));
}

// gzip streams made with zlib for the tests of hostile answers.
class gzipWriter {
 public:
  explicit gzipWriter(int level = Z_BEST_COMPRESSION) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipWriter() { deflateEnd(&z_); }
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  /// Compresses `data` and flushes to a byte boundary; with `Z_FULL_FLUSH`
  /// what follows refers to nothing before, so the bytes of equal blocks
  /// after the first are equal too.
  std::string add(std::string_view data, int flush) {
    std::string out;
    if (!ok_) return out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || z_.avail_in != 0);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

/// A whole gzip stream of `data`.
std::string gzipped(std::string_view data) { return gzipWriter(Z_BEST_SPEED).add(data, Z_FINISH); }

/// A gzip stream that never ends: `count` blocks of `block`, each flushed
/// on its own. Blocks of 1 MiB of zeros come to about 1 KiB each.
std::string gzipBlocks(std::string_view block, std::size_t count) {
  gzipWriter w;
  std::string out = w.add(block, Z_FULL_FLUSH);
  const std::string next = w.add(block, Z_FULL_FLUSH);
  out.reserve(out.size() + next.size() * count);
  for (std::size_t i = 1; i < count; ++i) out += next;
  return out;
}

/// 1 MiB that compresses about 70 to 1: each 4 KiB holds a few bytes of
/// noise among zeros.
std::string sparseNoise() {
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (std::size_t at = 0; at < block.size(); at += 4096)
    for (std::size_t i = 0; i < 48; ++i) {
      x = x * 1664525u + 1013904223u;
      block[at + i] = static_cast<char>(x >> 24);
    }
  return block;
}

/// The head of a gzip answer whose body lasts until the connection closes.
const std::string kGzipHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n\r\n";

// A body may not decode past the client's limit, and a compressed one may
// not expand far beyond what real JSON does: either ends that exchange with
// a failure that says so. A head that announces too long a body fails before
// the body is read.
TEST_F(HttpClientTest, BodyLimits) {
  const std::string bomb = gzipBlocks(std::string(1 << 20, '\0'), 3200);
  const std::string noise = gzipBlocks(sparseNoise(), 40);
  ASSERT_LT(noise.size() * 20, std::size_t{40} << 20) << "noise compresses less than 20 to 1";
  ASSERT_GT(noise.size() * 100, std::size_t{40} << 20) << "noise compresses more than 100 to 1";
  const std::string plain(3 << 20, 'x');
  struct row {
    const char* name;
    std::string bytes;
    std::size_t maxBody;
    const char* text;  // the whole failure text; "%s" stands for the URL's failure prefix
    bool readingBody;
  };
  const row rows[] = {
      {"gzip bomb", kGzipHead + bomb, defaultMaxBodyBytes,
       "response body expands too much: more than 100 times its encoded size", true},
      {"compressed past the limit", kGzipHead + noise, 16 << 20,
       "response body too large: more than 16777216 bytes", true},
      {"plain past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n" + plain + "\r\n0\r\n\r\n",
       2 << 20, "response body too large: more than 2097152 bytes", true},
      {"announced past the limit", reply::http(200, "application/json", plain).bytes, 2 << 20,
       "%sresponse body too large: more than 2097152 bytes", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) { return act(reply::action::respondThenHang, r.bytes); });
    settings s;
    s.limit = 20s;
    s.maxBodyBytes = r.maxBody;
    client c(s);
    std::string url = server.baseURL() + "/mcp";
    auto ex = post(c, url);
    ASSERT_TRUE(ex.res.fail);
    std::string want = r.text;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, "Post \"" + url + "\": ");
    EXPECT_EQ(want, ex.res.fail->text);
    EXPECT_EQ(r.readingBody, ex.res.fail->readingBody);
    EXPECT_FALSE(ex.res.fail->timeout);
    EXPECT_FALSE(ex.res.fail->connecting);
    EXPECT_LE(ex.sink.body.size(), r.maxBody);
  }
}

// A large answer within the limits passes whole, compressed or not.
TEST_F(HttpClientTest, LargeAnswersPass) {
  std::string json = "[";
  json.reserve((std::size_t{100} << 20) + 64);
  char item[64];
  for (std::uint32_t i = 0; json.size() < (std::size_t{100} << 20); ++i) {
    int n = std::snprintf(item, sizeof item, "{\"id\":%u,\"value\":%u},", i, i * 2654435761u);
    json.append(item, static_cast<std::size_t>(n));
  }
  json.back() = ']';
  const std::string compressed = gzipped(json);
  ASSERT_GT(compressed.size() * 20, json.size()) << "compresses like real JSON";
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    scriptedServer server([&](const recordedRequest&) {
      return gzip ? reply::http(200, "application/json", compressed, "Content-Encoding: gzip\r\n")
                  : reply::http(200, "application/json", json);
    });
    client c(60s);
    auto ex = get(c, server.baseURL() + "/big");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ(json.size(), ex.sink.body.size());
    EXPECT_TRUE(json == ex.sink.body);
  }
}

// While one answer decodes as much as the limits allow, another exchange on
// the same client is served: it completes before the first one ends.
TEST_F(HttpClientTest, DecodingAnswerDoesNotHoldUpOthers) {
  // About 270 MB from 4 MB: past the default limit, but never more than 100
  // times the bytes read.
  const std::string stream = kGzipHead + gzipBlocks(sparseNoise(), 270);
  scriptedServer bombServer([&](const recordedRequest&) {
    return act(reply::action::respondThenHang, stream);
  });
  scriptedServer quick([](const recordedRequest&) { return reply::http(200, "text/plain", "quick"); });

  struct countingSink : responseSink {
    bodyAction onHead(int, std::string_view) override { return bodyAction::read; }
    bool onBody(std::string_view piece) override {
      if (bytes.fetch_add(piece.size()) == 0) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
      return true;
    }
    std::atomic<std::size_t> bytes{0};
    std::mutex mu;
    std::condition_variable cv;
  } bombSink;
  std::atomic<bool> bombEnded{false};
  std::optional<result> bombResult;
  std::binary_semaphore bombDone{0};

  client c(30s);
  std::string bombURL = bombServer.baseURL() + "/bomb";
  request req;
  req.method = "GET";
  req.url = bombURL;
  c.start(req, bombSink, [&](result r) {
    bombResult = std::move(r);
    bombEnded = true;
    bombDone.release();
  });
  {
    std::unique_lock lock(bombSink.mu);
    ASSERT_TRUE(bombSink.cv.wait_for(lock, 10s, [&] { return bombSink.bytes > 0; }));
  }
  auto second = get(c, quick.baseURL() + "/q");
  const bool bombEndedFirst = bombEnded;
  ASSERT_FALSE(second.res.fail) << second.res.fail->text;
  EXPECT_EQ("quick", second.sink.body);
  EXPECT_FALSE(bombEndedFirst) << "the second exchange waited for the first";
  bombDone.acquire();
  ASSERT_TRUE(bombResult->fail);
  EXPECT_EQ("response body too large: more than 268435456 bytes", bombResult->fail->text);
}

// The configuration client's bounds hold whatever the body does: its 2 s
// limit, and the little memory a small document needs.
TEST_F(HttpClientTest, ConfigurationFetchStaysBounded) {
  struct row {
    const char* name;
    std::string body;
    const char* text;
  };
  const row rows[] = {
      {"gzip bomb", gzipBlocks(std::string(1 << 20, '\0'), 3200),
       "response body expands too much: more than 100 times its encoded size"},
      {"endless compressed body", gzipBlocks(sparseNoise(), 400),
       "response body too large: more than 16777216 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) {
      return act(reply::action::respondThenHang, kGzipHead + r.body);
    });
    settings s;
    s.limit = 2s;
    s.maxBodyBytes = 16 << 20;
    client c(s);
    request req;
    req.method = "GET";
    std::string url = server.baseURL() + "/mcp/desktop/config.json";
    req.url = url;
    response res;
    const bool measured = httptest::resetPeakMemory();
    const std::optional<std::size_t> before = httptest::peakMemory();
    const auto started = std::chrono::steady_clock::now();
    std::optional<failure> f = c.fetch(req, res);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(f);
    EXPECT_EQ(r.text, f->text);
    EXPECT_EQ("", res.body);
    EXPECT_LT(took, 3500ms) << "well past the 2 s limit";
    if (measured && before) {
      // The body is collected up to its limit, in a string that may double
      // once more; everything else a transfer holds is small beside it.
      EXPECT_LT(*httptest::peakMemory() - *before, std::size_t{96} << 20);
    }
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
  EXPECT_TRUE(got->fail->badURL);
  EXPECT_EQ(0, sink.heads);
}

// A kept-alive connection that the server closed meanwhile does not fail
// the next request: it goes out again on a new connection.
TEST_F(HttpClientTest, StaleConnectionIsRetried) {
  struct row {
    const char* name;
    reply::action first;
  };
  const row rows[] = {
      // The server closes as the second request arrives on the old connection.
      {"closed on the next request", reply::action::respond},
      // The server closes right after answering.
      {"closed after answering", reply::action::respondAndClose},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::size_t, int> perConnection;
    std::mutex mu;
    scriptedServer server([&](const recordedRequest& req) {
      std::lock_guard lock(mu);
      int n = ++perConnection[req.connection];
      if (req.connection == 1 && n == 2) return act(reply::action::close);
      reply out = reply::http(200, "text/plain", "answer " + req.body);
      out.act = req.connection == 1 ? r.first : reply::action::respond;
      return out;
    });
    client c(5s);
    std::string url = server.baseURL() + "/mcp";
    ASSERT_FALSE(post(c, url, "1").res.fail);
    std::this_thread::sleep_for(50ms);  // lets the close reach the client
    auto ex = post(c, url, "2");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ("answer 2", ex.sink.body);
    EXPECT_EQ(2u, server.connectionCount());
  }
}

// Proxies come from the environment as the client is built: the upper-case
// name first, NO_PROXY honoured, loopback never proxied.
TEST_F(HttpClientTest, ProxySelection) {
  scriptedServer proxy([](const recordedRequest& r) {
    if (r.method == "CONNECT") return reply::http(403, "", "");
    return reply::http(200, "text/plain", "via proxy");
  });
  scriptedServer target([](const recordedRequest&) {
    return reply::http(200, "text/plain", "direct");
  });
  const std::string p = proxy.baseURL();
  const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string loopback = target.baseURL() + "/x";
  const std::string localhost = "http://localhost:" + std::to_string(target.port()) + "/x";
  struct row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string proxyLine;  // what the proxy receives; empty: nothing
    bool resolved = false;  // sent directly to `target`
  };
  const row rows[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"http_proxy", {{"http_proxy", p}}, "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"upper case first", {{"HTTP_PROXY", p}, {"http_proxy", "http://127.0.0.1:1"}},
       "http://example.invalid/x", "GET http://example.invalid/x HTTP/1.1"},
      {"without scheme", {{"HTTP_PROXY", hostPort}}, "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "https://example.invalid/x",
       "CONNECT example.invalid:443 HTTP/1.1"},
      {"https_proxy", {{"https_proxy", p}}, "https://example.invalid/x",
       "CONNECT example.invalid:443 HTTP/1.1"},
      {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", p}}, "http://example.invalid/x", ""},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", p}}, "https://example.invalid/x", ""},
      {"empty means none", {{"HTTP_PROXY", ""}}, "http://example.invalid/x", ""},
      {"NO_PROXY host", {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test, example.invalid"}},
       "http://example.invalid/x", ""},
      {"NO_PROXY covers subdomains", {{"HTTP_PROXY", p}, {"NO_PROXY", "invalid"}},
       "http://sub.example.invalid/x", ""},
      {"no_proxy leading dot", {{"HTTP_PROXY", p}, {"no_proxy", ".invalid"}},
       "http://example.invalid/x", ""},
      {"NO_PROXY star", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "http://example.invalid/x", ""},
      {"NO_PROXY other port", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.invalid:8080"}},
       "http://example.invalid/x", "GET http://example.invalid/x HTTP/1.1"},
      {"NO_PROXY no partial name", {{"HTTP_PROXY", p}, {"NO_PROXY", "ample.invalid"}},
       "http://example.invalid/x", "GET http://example.invalid/x HTTP/1.1"},
      {"NO_PROXY CIDR", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.1.2.3:1/x", ""},
      {"no_proxy with http_proxy", {{"http_proxy", p}, {"no_proxy", "example.invalid"}},
       "http://example.invalid/x", ""},
      {"ALL_PROXY not used", {{"ALL_PROXY", p}, {"all_proxy", p}}, "http://example.invalid/x",
       ""},
      {"loopback never proxied", {{"HTTP_PROXY", p}}, loopback, "", true},
      {"loopback never proxied, lower case", {{"http_proxy", p}}, loopback, "", true},
      {"localhost never proxied", {{"HTTP_PROXY", p}}, localhost, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scopedEnv::vars vars;
    for (const auto& [name, value] : r.env) vars.emplace_back(name, value.c_str());
    scopedEnv env(vars);
    std::size_t before = proxy.requestCount();
    std::size_t targetBefore = target.requestCount();
    client c(2s, 300ms);
    auto ex = get(c, r.url);
    auto reqs = proxy.requests();
    if (r.proxyLine.empty()) {
      EXPECT_EQ(before, reqs.size());
      if (r.resolved) {
        ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
        EXPECT_EQ("direct", ex.sink.body);
        EXPECT_EQ(targetBefore + 1, target.requestCount());
      } else {
        // Sent directly: whatever became of it, the proxy did not answer.
        EXPECT_NE("via proxy", ex.sink.body);
      }
    } else {
      ASSERT_EQ(before + 1, reqs.size());
      EXPECT_EQ(r.proxyLine, reqs.back().requestLine);
      if (r.proxyLine.starts_with("GET")) {
        ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
        EXPECT_EQ("via proxy", ex.sink.body);
      } else {
        EXPECT_TRUE(ex.res.fail);
      }
    }
  }
}

// Every hop of a redirect gets its own proxy choice: from the loopback
// server directly, to an outside host through the proxy.
TEST_F(HttpClientTest, ProxyChosenPerRedirectHop) {
  scriptedServer proxy([](const recordedRequest&) {
    return reply::http(200, "text/plain", "via proxy");
  });
  scriptedServer target([](const recordedRequest&) {
    return reply::http(302, "", "", "Location: http://example.invalid/next\r\n");
  });
  const std::string proxyURL = proxy.baseURL();
  scopedEnv env(scopedEnv::vars{{"HTTP_PROXY", proxyURL.c_str()}});
  client c(5s);
  auto ex = get(c, target.baseURL() + "/start");
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  EXPECT_EQ("via proxy", ex.sink.body);
  EXPECT_EQ(1u, target.requestCount());
  ASSERT_EQ(1u, proxy.requestCount());
  EXPECT_EQ("GET http://example.invalid/next HTTP/1.1", proxy.requests()[0].requestLine);
}

// Certificates are verified: a server whose certificate no trusted root
// signed is refused, and that is not a connection failure.
TEST_F(HttpClientTest, UntrustedCertificateRefused) {
  auto dir = std::filesystem::temp_directory_path() / "quzel_http_client_test_tls";
  std::filesystem::create_directories(dir);
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto made = testutil::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                             "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert},
                            "");
  if (made.status == 127) GTEST_SKIP() << "openssl is not installed";
  ASSERT_EQ(0, made.status) << made.err;
  std::string port = std::to_string(testutil::unusedPort());
  testutil::childProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + port,
                                 "-cert", cert, "-key", key, "-www"});
  std::optional<std::string> line;
  while ((line = server.readLine(10s)) && *line != "ACCEPT") {
  }
  ASSERT_TRUE(line) << "s_server did not start: " << server.errorOutput();

  client c(5s);
  std::string url = "https://localhost:" + port + "/";
  auto ex = get(c, url);
  ASSERT_TRUE(ex.res.fail);
  EXPECT_FALSE(ex.res.fail->connecting);
  EXPECT_FALSE(ex.res.fail->timeout);
  EXPECT_EQ(0, ex.sink.heads);
  EXPECT_TRUE(ex.res.fail->text.starts_with("Get \"" + url + "\": ")) << ex.res.fail->text;
  EXPECT_NE(std::string::npos, ex.res.fail->text.find("certificate")) << ex.res.fail->text;
  std::filesystem::remove_all(dir);
}

// fetch reads the whole body, or closes it unread outside 2xx when asked.
TEST_F(HttpClientTest, FetchWholeBody) {
  scriptedServer server([](const recordedRequest& r) {
    if (r.target == "/missing")
      return act(reply::action::respondThenHang,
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
