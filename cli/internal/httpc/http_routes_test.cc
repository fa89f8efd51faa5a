// Where requests go: redirects, proxies, stale connections and certificates.
#include "httpc/http_client.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/client_test_support.h"
#include "testutil/child_process.h"

namespace quzel::http {
namespace {

using namespace clienttest;

// 301, 302 and 303 turn a POST into a GET without body or content type;
// 307 and 308 repeat it. Other headers stay, and only the final answer
// reaches the sink.
TEST_F(HttpClientTest, RedirectsChangeMethodAsUsual) {
  const std::pair<int, const char*> rows[] = {{301, "GET "},
                                              {302, "GET "},
                                              {303, "GET "},
                                              {307, "POST {\"m\":1}"},
                                              {308, "POST {\"m\":1}"}};
  for (auto [status, expected] : rows) {
    SCOPED_TRACE(status);
    scriptedServer server(
        [status](const recordedRequest& r) { return redirectChain(r, status, 1); });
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
  EXPECT_EQ(failureKind::other, ex.res.fail->kind);
  EXPECT_EQ(11u, server.requestCount());
  EXPECT_EQ(0, ex.sink.heads);
}

// A redirect may lead only to http or https: a local file is never read and
// no other protocol is spoken.
TEST_F(HttpClientTest, RedirectToOtherSchemeRefused) {
  auto secret = std::filesystem::temp_directory_path() / "quzel_http_client_test_secret";
  std::ofstream(secret) << "secret contents";
  // "file:///tmp/x", or "file:///C:/x" where paths begin with a drive.
  const std::string path = secret.generic_string();
  const std::string targets[] = {"file://" + std::string(path.starts_with('/') ? "" : "/") + path,
                                 "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"};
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
    EXPECT_EQ(failureKind::other, ex.res.fail->kind);
    EXPECT_EQ(0, ex.sink.heads);
    EXPECT_EQ("", ex.sink.body);
    EXPECT_EQ(1u, server.requestCount());
  }
  std::filesystem::remove(secret);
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
  scriptedServer target(
      [](const recordedRequest&) { return reply::http(200, "text/plain", "direct"); });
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
      {"HTTP_PROXY",
       {{"HTTP_PROXY", p}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"http_proxy",
       {{"http_proxy", p}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"upper case first",
       {{"HTTP_PROXY", p}, {"http_proxy", "http://127.0.0.1:1"}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"without scheme",
       {{"HTTP_PROXY", hostPort}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", p}},
       "https://example.invalid/x",
       "CONNECT example.invalid:443 HTTP/1.1"},
      {"https_proxy",
       {{"https_proxy", p}},
       "https://example.invalid/x",
       "CONNECT example.invalid:443 HTTP/1.1"},
      {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", p}}, "http://example.invalid/x", ""},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", p}}, "https://example.invalid/x", ""},
      {"empty means none", {{"HTTP_PROXY", ""}}, "http://example.invalid/x", ""},
      {"NO_PROXY host",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test, example.invalid"}},
       "http://example.invalid/x",
       ""},
      {"NO_PROXY covers subdomains",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "invalid"}},
       "http://sub.example.invalid/x",
       ""},
      {"no_proxy leading dot",
       {{"HTTP_PROXY", p}, {"no_proxy", ".invalid"}},
       "http://example.invalid/x",
       ""},
      {"NO_PROXY star", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "http://example.invalid/x", ""},
      {"NO_PROXY other port",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "example.invalid:8080"}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"NO_PROXY no partial name",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "ample.invalid"}},
       "http://example.invalid/x",
       "GET http://example.invalid/x HTTP/1.1"},
      {"NO_PROXY CIDR", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3:1/x", ""},
      {"no_proxy with http_proxy",
       {{"http_proxy", p}, {"no_proxy", "example.invalid"}},
       "http://example.invalid/x",
       ""},
      {"ALL_PROXY not used", {{"ALL_PROXY", p}, {"all_proxy", p}}, "http://example.invalid/x", ""},
      {"loopback never proxied", {{"HTTP_PROXY", p}}, loopback, "", true},
      {"loopback never proxied, lower case", {{"http_proxy", p}}, loopback, "", true},
      {"localhost never proxied", {{"HTTP_PROXY", p}}, localhost, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!rowApplies(r.name)) continue;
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
      EXPECT_EQ(asSentToProxy(r.proxyLine), reqs.back().requestLine);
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
  scriptedServer proxy(
      [](const recordedRequest&) { return reply::http(200, "text/plain", "via proxy"); });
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
  EXPECT_EQ(asSentToProxy("GET http://example.invalid/next HTTP/1.1"),
            proxy.requests()[0].requestLine);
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
  EXPECT_EQ(failureKind::other, ex.res.fail->kind);
  EXPECT_EQ(0, ex.sink.heads);
  EXPECT_TRUE(ex.res.fail->text.starts_with("Get \"" + url + "\": ")) << ex.res.fail->text;
  EXPECT_NE(std::string::npos, ex.res.fail->text.find("certificate")) << ex.res.fail->text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quzel::http
