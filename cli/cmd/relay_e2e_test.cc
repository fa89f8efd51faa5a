// End-to-end runs of the relay through the built binary: the handshake, the
// tool list, a forwarded tool call, an absent desktop application, and the
// teardown at the end of input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using testutil::childProcess;
using testutil::initializeReply;
using testutil::nothingListens;
using testutil::quzelCommand;
using testutil::recordedRequest;
using testutil::relayEnv;
using testutil::reply;
using testutil::scriptedServer;

constexpr auto lineLimit = 10s;

reply desktopApp(const recordedRequest& r) {
  if (r.method == "GET") {
    return reply::http(200, "application/json",
                       R"({"tools": [ {"name": "echo"} ], "instructions": "Use echo."})");
  }
  if (r.method == "DELETE") return reply::http(200, "", "");
  return reply::http(
      200, "text/event-stream",
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":"
      "[{\"type\":\"text\",\"text\":\"hi\"}]}}\n\n");
}

TEST(Relay, HandshakeToolsAndForwardedCall) {
  scriptedServer desktop(desktopApp);
  scriptedServer origin([](const recordedRequest&) { return reply::http(500, "", ""); });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), origin.baseURL()));

  relay.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo agent","version":"1.2"}}})"
      "\n");
  EXPECT_EQ(initializeReply("1", "2025-06-18", R"("Use echo.")"), relay.readLine(lineLimit));
  relay.write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  relay.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo"}]}})",
            relay.readLine(lineLimit));
  relay.write(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})"
      "\n");
  // The progress the desktop sends on the call's stream comes first.
  EXPECT_EQ(R"({"jsonrpc":"2.0","method":"notifications/progress"})", relay.readLine(lineLimit));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})",
            relay.readLine(lineLimit));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit));
  EXPECT_EQ("", relay.remainingOutput());
  EXPECT_EQ("", relay.errorOutput());

  // One configuration request carrying the identity, the tool call with the
  // identity in its params, and the teardown last.
  EXPECT_EQ(0u, origin.requestCount());
  std::vector<recordedRequest> reqs = desktop.requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  EXPECT_EQ(
      "/mcp/desktop/config.json?io.modelcontextprotocol%2FclientInfo="
      "%7B%22name%22%3A%22demo+agent%22%2C%22version%22%3A%221.2%22%7D",
      reqs[0].target);
  EXPECT_EQ("CLI", reqs[0].header("X-Quzel-From"));

  EXPECT_EQ("POST", reqs[1].method);
  EXPECT_EQ("/mcp", reqs[1].target);
  EXPECT_EQ(
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"demo agent","version":"1.2"}},"arguments":{},"name":"echo"}})",
      reqs[1].body);
  EXPECT_EQ("2025-06-18", reqs[1].header("Mcp-Protocol-Version"));
  EXPECT_EQ(36u, reqs[1].header("Mcp-Session-Id").size());

  EXPECT_EQ("DELETE", reqs[2].method);
  EXPECT_EQ("/mcp", reqs[2].target);
  EXPECT_EQ(reqs[1].header("Mcp-Session-Id"), reqs[2].header("Mcp-Session-Id"));
  EXPECT_EQ("2025-06-18", reqs[2].header("Mcp-Protocol-Version"));
  EXPECT_EQ("CLI", reqs[2].header("X-Quzel-From"));
}

TEST(Relay, DesktopNotRunning) {
  // 127.0.0.2 is loopback but not a development origin.
  childProcess relay(quzelCommand({"mcp"}),
                     relayEnv(nothingListens(), nothingListens("127.0.0.2")));
  relay.write("{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"initialize\"}\n");
  EXPECT_EQ(initializeReply(R"("a")", "2025-11-25",
                            "\"" + std::string(testutil::kFallbackInstructions) + "\""),
            relay.readLine(lineLimit));
  relay.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})", relay.readLine(lineLimit));
  relay.write(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"x"}})"
              "\n");
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Quzel Desktop isn't running. Tell the user to open it, then end your turn. Don't launch Quzel Desktop yourself."}],"isError":true}})",
      relay.readLine(lineLimit));
  relay.write(R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})"
              "\n");
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"Quzel Desktop isn't running. Tell the user to open it, then end your turn. Don't launch Quzel Desktop yourself."}})",
      relay.readLine(lineLimit));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit));
  EXPECT_EQ("", relay.remainingOutput());
}

TEST(Relay, TeardownAfterEndOfInput) {
  scriptedServer desktop(desktopApp);
  testutil::runResult r =
      testutil::run(quzelCommand({"mcp"}),
                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                    "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"},{\"jsonrpc\":\"2.0\","
                    "\"method\":\"notifications/initialized\"}]\n",
                    relayEnv(desktop.baseURL(), nothingListens("127.0.0.2")), 20s);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  // The two lines are handled at the same time, so either reply may come
  // first.
  const std::string ping1 = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  const std::string batch = "[{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}]\n";
  EXPECT_TRUE(r.out == ping1 + batch || r.out == batch + ping1) << r.out;

  std::vector<recordedRequest> reqs = desktop.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("DELETE", reqs[0].method);
  EXPECT_EQ("/mcp", reqs[0].target);
  EXPECT_EQ("2025-03-26", reqs[0].header("Mcp-Protocol-Version"));
  EXPECT_EQ("CLI", reqs[0].header("X-Quzel-From"));
  EXPECT_EQ(36u, reqs[0].header("Mcp-Session-Id").size());
  EXPECT_TRUE(reqs[0].body.empty());
}

}  // namespace
}  // namespace quzel
