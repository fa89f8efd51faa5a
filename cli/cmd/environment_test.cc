// A bad environment, end to end through the built binary: desktop URLs of
// other schemes or none, a redirect to a file, proxies, and signals while
// the relay drains and tears down. The rows where much happens at once form
// the suite EnvironmentConcurrent, which also runs under ThreadSanitizer.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using namespace testutil;  // the relay session helpers

// SIGTERM and SIGINT while the relay drains and while it tears down: status
// 0, at least one teardown, no crash. (During a forward: main_test.cc.)
// Under Wine SIGINT arrives as Ctrl-C, and a second Ctrl-C stands for the
// other signal.
TEST(EnvironmentConcurrent, SignalsDuringDrainAndTeardown) {
  for (int sig : terminationSignals()) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    {
      SCOPED_TRACE("during the drain");
      scriptedServer desktop([](const recordedRequest& r) {
        if (r.method == "DELETE") return reply::http(200, "", "");
        return act(reply::action::hang);
      });
      childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
      relay.write(call(1) + "\n");
      ASSERT_TRUE(desktop.waitForRequests(1, 10s));
      relay.closeInput();
      std::this_thread::sleep_for(300ms);  // the drain waits up to 5 s
      const auto start = std::chrono::steady_clock::now();
      relay.signal(sig);
      EXPECT_EQ(0, relay.wait(10s).value_or(-1));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
      EXPECT_EQ("", relay.remainingOutput());
      EXPECT_EQ(1u, countMethod(desktop, "DELETE"));
    }
    {
      SCOPED_TRACE("during the teardown");
      // The teardown waits for an answer that never comes (500 ms at most);
      // the signal starts a second teardown beside it.
      scriptedServer desktop([](const recordedRequest&) { return act(reply::action::hang); });
      childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
      relay.closeInput();
      ASSERT_TRUE(desktop.waitForRequests(1, 10s));
      relay.signal(sig);
      relay.signal(sig == SIGTERM || testCommandSet() ? SIGINT : SIGTERM);
      EXPECT_EQ(0, relay.wait(10s).value_or(-1));
      EXPECT_EQ("", relay.remainingOutput());
      EXPECT_EQ("", relay.errorOutput());
      const std::size_t teardowns = countMethod(desktop, "DELETE");
      EXPECT_GE(teardowns, 1u);
      EXPECT_LE(teardowns, 2u);
    }
  }
}

// A file that must never be read: were a file URL followed, its contents
// would come back as the answer or as the instructions.
class canaryFiles {
 public:
  canaryFiles() {
    char pattern[] = "/tmp/quzel-fault-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "";
    std::filesystem::create_directories(dir_ + "/origin/mcp/desktop");
    std::ofstream(dir_ + "/mcp") << result(1, R"({"canary":true})");
    std::ofstream(dir_ + "/origin/mcp/desktop/config.json")
        << R"({"tools":[{"name":"canary"}],"instructions":"canary"})";
  }
  ~canaryFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string desktopURL() const { return "file://" + dir_; }
  std::string originURL() const { return "file://" + dir_ + "/origin"; }

 private:
  std::string dir_;
};

std::string initializeLine() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent"}}})";
}

// Bad values of QUZEL_DESKTOP_URL: every call still gets an answer, and
// nothing but http and https is ever spoken or read.
TEST(Environment, BadDesktopURL) {
  canaryFiles files;
  scriptedServer ftp([](const recordedRequest&) { return reply::http(200, "", ""); });
  const std::string ftpURL = "ftp://127.0.0.1:" + std::to_string(ftp.port());
  struct row {
    const char* name;
    std::string desktop;
    std::string origin;
    std::string wantMessage;  // of the error reply to a tool call
  };
  const row rows[] = {
      {"unparseable", "http://[::1", noOrigin(), R"(parse \"http://[::1/mcp\": )"},
      {"file:///etc/passwd", "file:///etc/passwd", "file:///etc/passwd",
       R"(Post \"file:///etc/passwd/mcp\": unsupported protocol scheme \"file\")"},
      {"a file URL to a canary", files.desktopURL(), files.originURL(),
       "Post \\\"" + files.desktopURL() + R"(/mcp\": unsupported protocol scheme \"file\")"},
      {"ftp", ftpURL, "ftp://127.0.0.2:" + std::to_string(ftp.port()),
       "Post \\\"" + ftpURL + R"(/mcp\": unsupported protocol scheme \"ftp\")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    runResult got = run(quzelCommand({"mcp"}), initializeLine() + "\n" + call(2) + "\n",
                        relayEnv(r.desktop, r.origin));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.err);
    std::vector<std::string> lines;
    for (std::size_t at = 0, lf; (lf = got.out.find('\n', at)) != std::string::npos; at = lf + 1) {
      lines.push_back(got.out.substr(at, lf - at));
    }
    ASSERT_EQ(2u, lines.size()) << got.out;
    std::sort(lines.begin(), lines.end());  // "id":1 before "id":2
    EXPECT_NE(std::string::npos,
              lines[0].find(R"("instructions":")" + std::string(kFallbackInstructions) + "\""))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":")" + r.wantMessage))
        << lines[1];
    EXPECT_EQ(std::string::npos, got.out.find("canary"));
    EXPECT_EQ(std::string::npos, got.out.find("root:"));
  }
  EXPECT_EQ(0u, ftp.connectionCount()) << "ftp was spoken";
}

// A desktop that redirects to a file URL: the redirect is not followed, for
// the forwarded call nor for the configuration.
TEST(Environment, RedirectToAFileURL) {
  canaryFiles files;
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(200, "", "");
    const std::string target = r.method == "GET" ? files.originURL() + "/mcp/desktop/config.json"
                                                 : files.desktopURL() + "/mcp";
    return reply::http(r.method == "GET" ? 302 : 307, "", "", "Location: " + target + "\r\n");
  });
  runResult got = run(quzelCommand({"mcp"}), initializeLine() + "\n" + call(2) + "\n",
                      relayEnv(desktop.baseURL(), noOrigin()));
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(std::string::npos, got.out.find("canary")) << got.out;
  EXPECT_NE(std::string::npos,
            got.out.find(R"("instructions":")" + std::string(kFallbackInstructions) + "\""))
      << got.out;
  EXPECT_NE(std::string::npos,
            got.out.find(errorReply(2, "Post \\\"" + files.desktopURL() +
                                           R"(/mcp\": unsupported protocol scheme \"file\")")))
      << got.out;
}

// Proxies in the environment: the desktop application on loopback is never
// reached through them (forwarding, configuration and teardown alike), while
// the web origin, which is not loopback, is.
TEST(Environment, ProxiesSet) {
  scriptedServer proxy([](const recordedRequest& r) {
    // The absolute form may name the default port (Wine's HTTP stack does).
    if (r.method == "GET" && (r.target.starts_with("http://quzel-origin.invalid/") ||
                              r.target.starts_with("http://quzel-origin.invalid:80/"))) {
      return reply::http(200, "application/json",
                         R"({"tools":[],"instructions":"from the origin, through the proxy"})");
    }
    return reply::http(502, "text/plain", "proxied");
  });
  // 127.0.0.2 is loopback too, where this desktop does not listen: the call
  // is refused there rather than sent to the proxy.
  for (std::string host : {"127.0.0.1", "localhost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const bool reachable = host != "127.0.0.2";
    scriptedServer desktop([](const recordedRequest& r) {
      if (r.method == "GET") return reply::http(404, "", "");
      if (r.method == "DELETE") return reply::http(200, "", "");
      return reply::http(200, "application/json", result(idIn(r.body)));
    });
    std::vector<std::string> env = relayEnv("http://" + host + ":" + std::to_string(desktop.port()),
                                            "http://quzel-origin.invalid");
    for (const char* name : {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy=",
                             "ALL_PROXY=", "all_proxy="}) {
      env.push_back(name + proxy.baseURL());
    }
    const std::size_t proxiedBefore = proxy.requestCount();
    runResult got = run(quzelCommand({"mcp"}), initializeLine() + "\n" + call(2) + "\n", env);
    EXPECT_EQ(0, got.status);
    EXPECT_NE(std::string::npos, got.out.find(reachable ? result(2) : notRunningTool(2)))
        << got.out;
    EXPECT_NE(std::string::npos, got.out.find("from the origin, through the proxy")) << got.out;
    const std::size_t direct = reachable ? 1 : 0;
    EXPECT_EQ(direct, countMethod(desktop, "POST"));
    EXPECT_EQ(direct, countMethod(desktop, "GET"));
    EXPECT_EQ(direct, countMethod(desktop, "DELETE"));
    // Only the origin's configuration went through the proxy.
    EXPECT_EQ(proxiedBefore + 1, proxy.requestCount());
  }
}

}  // namespace
}  // namespace quzel
