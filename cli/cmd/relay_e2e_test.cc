// End-to-end runs of the relay through the built binary: the handshake, the
// tool list, a forwarded tool call, an absent desktop application, the
// teardown at the end of input, and the diagnostics log of a session.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "testutil/child_process.h"
#include "testutil/temp_files.h"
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
using testutil::testCommandSet;
namespace fs = std::filesystem;
using testutil::readFile;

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

// The relay's environment with QUZEL_LOG set to `log` (an empty `log`
// leaves it out altogether).
std::vector<std::string> envWithLog(const std::string& desktop, const std::string& origin,
                                    const std::string& log) {
  std::vector<std::string> env = relayEnv(desktop, origin);
  env.push_back("QUZEL_LOG=" + log);
  return env;
}

// One session of an agent: the handshake, the tool list, a call with an
// argument, then the end of input; every reply is checked.
void runSession(childProcess& relay) {
  relay.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo agent","version":"1.2"}}})"
      "\n");
  EXPECT_EQ(initializeReply("1", "2025-06-18", R"("Use echo.")"), relay.readLine(lineLimit));
  relay.write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  relay.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo"}]}})",
            relay.readLine(lineLimit));
  relay.write(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"argument-value-7f3a"}}})"
      "\n");
  EXPECT_EQ(R"({"jsonrpc":"2.0","method":"notifications/progress"})", relay.readLine(lineLimit));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})",
            relay.readLine(lineLimit));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit));
  EXPECT_EQ("", relay.remainingOutput());
}

// With QUZEL_LOG set, a session leaves lines that name the configuration's
// source, the call and the teardown, and never the desktop URL's password,
// the origin's query or an argument.
TEST(DiagnosticsLog, OneSession) {
  scriptedServer desktop(desktopApp);
  scriptedServer origin([](const recordedRequest&) { return reply::http(500, "", ""); });
  testutil::tempDir dir("quzel-e2e-");
  const fs::path log = dir.path / "quzel.log";
  std::string desktopURL = desktop.baseURL();
  desktopURL.insert(desktopURL.find("//") + 2, "agent:pa55word@");
  childProcess relay(quzelCommand({"mcp"}),
                     envWithLog(desktopURL, origin.baseURL() + "/?token=s3cret", log.string()));
  runSession(relay);
  EXPECT_EQ("", relay.errorOutput());

  const std::string text = readFile(log);
  for (const char* secret :
       {"pa55word", "agent:", "s3cret", "argument-value-7f3a", "demo agent", "echo", "hi"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in\n" << text;
  }
  const std::regex shape(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\d+) ([a-z]+)((?: [a-z]+=\S*)*))");
  std::vector<std::string> events;
  std::vector<std::string> lines;
  std::set<std::string> pids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    pids.insert(m[2]);
    events.push_back(m[3]);
    lines.push_back(m[3].str() + m[4].str());
  }
  EXPECT_EQ(1u, pids.size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("start version=" + std::string(testutil::builtVersion()) +
                " platform=" + std::string(testCommandSet() ? "windows" : diag::platformName()) +
                " desktop=" + desktop.baseURL() + " origin=" + origin.baseURL() + "/",
            lines.front());
  auto has = [&](std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("config source=desktop")) << text;
  EXPECT_TRUE(has("request method=tools/call id=3 status=200 era=handshake ms=")) << text;
  EXPECT_TRUE(has("notifications id=3 count=1")) << text;
  EXPECT_EQ("teardown cause=eof session=deleted", lines[lines.size() - 2]);
  EXPECT_EQ("exit cause=eof status=0", lines.back());
  // The bytes of the call went out and came back.
  std::smatch sizes;
  ASSERT_TRUE(std::regex_search(text, sizes, std::regex(R"(id=3 .* sent=(\d+) received=(\d+))")));
  EXPECT_LT(100, std::stoi(sizes[1]));
  EXPECT_LT(100, std::stoi(sizes[2]));
}

// With QUZEL_LOG unset or empty nothing is written: standard error stays
// empty and no file appears in the relay's home, temporary directory or
// working directory.
TEST(DiagnosticsLog, NothingWhenUnsetOrEmpty) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    scriptedServer desktop(desktopApp);
    scriptedServer origin([](const recordedRequest&) { return reply::http(500, "", ""); });
    testutil::tempDir home("quzel-e2e-");
    std::vector<std::string> env = relayEnv(desktop.baseURL(), origin.baseURL());
    if (empty) env.push_back("QUZEL_LOG=");
    // Wine keeps its own files under the home directory.
    if (!testCommandSet()) {
      for (const char* name :
           {"HOME", "TMPDIR", "TMP", "TEMP", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        env.push_back(std::string(name) + "=" + home.path.string());
      }
    }
    const fs::path before = fs::current_path();
    std::vector<fs::path> here(fs::directory_iterator(before), fs::directory_iterator{});
    childProcess relay(quzelCommand({"mcp"}), env);
    runSession(relay);
    EXPECT_EQ("", relay.errorOutput());
    EXPECT_TRUE(fs::is_empty(home.path));
    std::vector<fs::path> after(fs::directory_iterator(before), fs::directory_iterator{});
    EXPECT_EQ(here.size(), after.size());
  }
}

// A log that cannot be written is said once on standard error; the relay
// goes on and answers as always.
TEST(DiagnosticsLog, UnwritableSaidOnceAndTheRelayAnswers) {
  testutil::tempDir dir("quzel-e2e-");
  std::vector<std::string> paths = {(dir.path / "missing" / "quzel.log").string()};
  if (!testCommandSet() && fs::exists("/dev/full")) paths.push_back("/dev/full");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    scriptedServer desktop(desktopApp);
    scriptedServer origin([](const recordedRequest&) { return reply::http(500, "", ""); });
    childProcess relay(quzelCommand({"mcp"}),
                       envWithLog(desktop.baseURL(), origin.baseURL(), path));
    runSession(relay);
    const std::string err = relay.errorOutput();
    const std::string said = "quzel: cannot write the log " + path + ": ";
    EXPECT_TRUE(err.starts_with(said)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
  }
}

// "-" sends the lines to standard error, where agents that keep it show
// them; standard output still carries protocol lines only.
TEST(DiagnosticsLog, StandardError) {
  scriptedServer desktop(desktopApp);
  scriptedServer origin([](const recordedRequest&) { return reply::http(500, "", ""); });
  childProcess relay(quzelCommand({"mcp"}), envWithLog(desktop.baseURL(), origin.baseURL(), "-"));
  runSession(relay);
  const std::string err = relay.errorOutput();
  EXPECT_NE(std::string::npos, err.find(" start version=")) << err;
  EXPECT_NE(std::string::npos, err.find(" request method=tools/call id=3 status=200 ")) << err;
  EXPECT_TRUE(err.ends_with(" exit cause=eof status=0\n")) << err;
}

}  // namespace
}  // namespace quzel
