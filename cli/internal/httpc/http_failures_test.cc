// How requests that cannot be made, or that break off, are reported.
#include "httpc/http_client.h"

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "testutil/sockets.h"

namespace quzel::http {
namespace {

using namespace clienttest;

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
    EXPECT_EQ(r.badURL ? failureKind::badURL : failureKind::other, ex.res.fail->kind);
    if (r.badURL) {
      EXPECT_TRUE(ex.res.fail->text.starts_with(r.text)) << ex.res.fail->text;
      EXPECT_GT(ex.res.fail->text.size(), r.text.size()) << "a reason follows";
    } else {
      EXPECT_EQ(r.text, ex.res.fail->text);
    }
    EXPECT_EQ(0, ex.sink.heads);
  }
}

// A carriage return, line feed or NUL in the method or in a header's name
// or value would end a line of the request's head early (or cut it), and
// what follows would stand as a header of its own: such a request is
// refused before anything is sent, whichever header holds the byte.
TEST_F(HttpClientTest, HeaderThatWouldBreakTheHeadIsRefused) {
  using namespace std::string_literals;
  struct row {
    const char* name;
    std::string method;
    std::string headerName;
    std::string headerValue;
    std::string cause;  // after `Post "URL": `; the whole text for a bad method
  };
  const std::string valueCause = "refused: its value holds a carriage return, line feed or NUL";
  const row rows[] = {
      {"CR LF in a value", "POST", "Mcp-Method", "tools/call\r\nX-Injected: 1",
       "header \"Mcp-Method\" " + valueCause},
      {"LF alone in a value", "POST", "Mcp-Method", "tools/call\nX-Injected: 1",
       "header \"Mcp-Method\" " + valueCause},
      {"CR alone in a value", "POST", "Mcp-Name", "x\rX-Injected: 1",
       "header \"Mcp-Name\" " + valueCause},
      {"NUL in a value", "POST", "Mcp-Method", "tools/call\0X-Injected: 1"s,
       "header \"Mcp-Method\" " + valueCause},
      {"CR LF at the end of a value", "POST", "MCP-Protocol-Version", "2026-07-28\r\n",
       "header \"MCP-Protocol-Version\" " + valueCause},
      {"CR LF in a name", "POST", "X-Injected: 1\r\nMcp-Method", "tools/call",
       "a header refused: its name holds a carriage return, line feed or NUL"},
      {"NUL in a name", "POST", "Mcp-Method\0X"s, "tools/call",
       "a header refused: its name holds a carriage return, line feed or NUL"},
      {"CR LF in the method", "POST / HTTP/1.1\r\nX-Injected: 1\r\n\r\nPOST", "Mcp-Method",
       "tools/call", ""},
  };
  scriptedServer server(
      [](const recordedRequest&) { return reply::http(200, "text/plain", "ok"); });
  const std::string url = server.baseURL() + "/mcp";
  client c(5s);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const header headers[] = {{"Content-Type", "application/json"},
                              {r.headerName, r.headerValue},
                              {"X-Quzel-From", "CLI"}};
    request req;
    req.method = r.method;
    req.url = url;
    req.headers = headers;
    req.body = "{}";
    req.hasBody = true;
    recordingSink sink;
    result res = c.send(req, sink);
    ASSERT_TRUE(res.fail);
    const failure& f = *res.fail;
    EXPECT_EQ(f.kind, failureKind::badHeader);
    EXPECT_FALSE(f.readingBody);
    if (r.cause.empty()) {
      EXPECT_EQ(
          "request \"" + url + "\" refused: its method holds a carriage return, line feed or NUL",
          f.text);
    } else {
      EXPECT_EQ("Post \"" + url + "\": " + r.cause, f.text);
    }
    EXPECT_EQ(0, sink.heads);
  }
  // Nothing reached the server: not a request, not even a connection.
  EXPECT_EQ(0u, server.connectionCount());
  EXPECT_EQ(0u, server.requestCount());

  // The same server takes a sound request from the same client, which
  // carries no header of the refused ones.
  const header sound[] = {{"Mcp-Method", "tools/call"}};
  auto ex = post(c, url, "{}", sound);
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  EXPECT_EQ(200, ex.res.status);
  ASSERT_EQ(1u, server.requestCount());
  const recordedRequest got = server.requests()[0];
  EXPECT_EQ("tools/call", got.header("Mcp-Method"));
  EXPECT_FALSE(got.hasHeader("X-Injected"));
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

// Nothing listening: a connection failure at once (not the time limit).
TEST_F(HttpClientTest, RefusedConnection) {
  std::string url = testutil::nothingListens() + "/mcp";
  client c(20s);
  auto ex = post(c, url);
  ASSERT_TRUE(ex.res.fail);
  const failure& f = *ex.res.fail;
  EXPECT_EQ(failureKind::refused, f.kind);
  EXPECT_FALSE(f.readingBody);
  EXPECT_EQ("Post \"" + url + "\": connection refused", f.text);
}

TEST_F(HttpClientTest, UnresolvableHost) {
  client c(20s);
  auto ex = get(c, "http://nonexistent.invalid/x");
  ASSERT_TRUE(ex.res.fail);
  EXPECT_EQ(failureKind::nameResolution, ex.res.fail->kind);
  EXPECT_TRUE(ex.res.fail->text.starts_with("Get \"http://nonexistent.invalid/x\": "))
      << ex.res.fail->text;
}

// How each way of breaking off an exchange is reported.
TEST_F(HttpClientTest, BrokenExchanges) {
  struct row {
    const char* name;
    reply answer;
    bool reset;  // a reset; else a failure of no particular kind
    bool readingBody;
    const char* cause;  // null: not checked beyond being present
  };
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 20\r\n\r\n{\"partial\":";
  const row rows[] = {
      {"reset before the answer", act(reply::action::reset), true, false,
       "connection reset by peer"},
      {"reset in the body", act(reply::action::respondThenReset, head), true, true,
       "connection reset by peer"},
      {"closed without answer", act(reply::action::close), false, false,
       "connection closed before an answer arrived"},
      {"body cut short", act(reply::action::respondAndClose, head), false, true, "unexpected EOF"},
      {"chunked body cut short",
       act(reply::action::respondAndClose,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"),
       false, true, nullptr},
      {"bad gzip",
       act(reply::action::respond,
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 7\r\n\r\n"
           "notgzip"),
       false, true, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!rowApplies(r.name)) continue;
    scriptedServer server([&](const recordedRequest&) { return r.answer; });
    client c(10s);
    std::string url = server.baseURL() + "/mcp";
    auto ex = post(c, url);
    ASSERT_TRUE(ex.res.fail);
    const failure& f = *ex.res.fail;
    EXPECT_EQ(r.reset ? failureKind::reset : failureKind::other, f.kind) << f.text;
    EXPECT_EQ(r.readingBody, f.readingBody);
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
       act(reply::action::respondThenHang, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"),
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) { return r.answer; });
    client c(300ms);
    auto ex = post(c, server.baseURL() + "/mcp");
    ASSERT_TRUE(ex.res.fail);
    EXPECT_EQ(failureKind::timeout, ex.res.fail->kind);
    EXPECT_EQ(r.readingBody, ex.res.fail->readingBody);
  }
}

// A listener whose accept queue is full: further connection attempts get no
// answer and hang in the handshake.
class stuckListener {
 public:
  stuckListener() {
    listener_ = testutil::listenSocket(port_, 0);
    for (int i = 0; i < 8; ++i) fillers_.push_back(testutil::connectSocket(port_, false));
  }
  ~stuckListener() {
    for (auto c : fillers_)
      if (c != testutil::kNoSocket) testutil::closeSocket(c);
    testutil::closeSocket(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  testutil::socketHandle listener_ = testutil::kNoSocket;
  std::uint16_t port_ = 0;
  std::vector<testutil::socketHandle> fillers_;
};

// A connection attempt that runs out of its own limit is a connection
// failure; the overall limit expiring while connecting is a time-out.
TEST_F(HttpClientTest, ConnectLimitVersusOverallLimit) {
  stuckListener stuck;
  {
    client c(10s, 300ms);
    auto ex = post(c, stuck.url());
    ASSERT_TRUE(ex.res.fail);
    EXPECT_EQ(failureKind::connectTimeout, ex.res.fail->kind) << ex.res.fail->text;
  }
  client c(300ms, 10s);
  auto ex = post(c, stuck.url());
  ASSERT_TRUE(ex.res.fail);
  EXPECT_EQ(failureKind::timeout, ex.res.fail->kind) << ex.res.fail->text;
}

}  // namespace
}  // namespace quzel::http
