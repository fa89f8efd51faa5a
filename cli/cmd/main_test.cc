// End-to-end tests of the command line and the relay's life, through the
// built binary.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"
#include "testutil/temp_files.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using testutil::childProcess;
using testutil::noOrigin;
using testutil::quzelCommand;
using testutil::reply;
using testutil::run;
using testutil::scriptedServer;

const std::string usage =
    "\n"
    "  ███████\n"
    "███     ███\n"
    "███     ███\n"
    "███    ████\n"
    "  ██████████"
    "\n\nQuzel CLI\n\nUsage:\n  quzel <command>\n\nCommands:\n"
    "  mcp    Start the MCP stdio relay\n\nOptions:\n"
    "  -h, --help     Show help\n  -v, --version  Show version\n\n";

const std::string parseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// The environment of a relay whose desktop is `server`, with an origin
// where nothing listens.
std::vector<std::string> relayEnv(const scriptedServer& server) {
  return testutil::relayEnv(server.baseURL(), noOrigin());
}

// A desktop that answers every forwarded message with a canned result for
// id 1 and accepts the teardown.
reply desktop(const testutil::recordedRequest& r) {
  if (r.method == "DELETE") return reply::http(200, "text/plain", "");
  if (r.method == "GET") return reply::http(404, "text/plain", "");
  return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(CommandLine, Table) {
  struct row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::string version = "quzel " + std::string(testutil::builtVersion()) + "\n";
  const row rows[] = {
      {{}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--help", "extra"}, usage, "", 0},
      {{"-v"}, version, "", 0},
      {{"--version", "x"}, version, "", 0},
      {{"foo", "bar"}, usage, "Unknown command: foo bar\n\n", 1},
      {{""}, usage, "Unknown command: \n\n", 1},
      {{"-H"}, usage, "Unknown command: -H\n\n", 1},
      {{"--HELP"}, usage, "Unknown command: --HELP\n\n", 1},
      {{"help"}, usage, "Unknown command: help\n\n", 1},
      {{"version"}, usage, "Unknown command: version\n\n", 1},
      {{"MCP"}, usage, "Unknown command: MCP\n\n", 1},
      // Written back in UTF-8 on every system (Windows hands programs their
      // arguments in UTF-16).
      {{"\xC3\xA9t\xC3\xA9", "\xE2\x96\x88"},
       usage,
       "Unknown command: \xC3\xA9t\xC3\xA9 \xE2\x96\x88\n\n",
       1},
  };
  for (const row& r : rows) {
    std::vector<std::string> argv = quzelCommand();
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args.empty() ? "<none>" : r.args[0]);
    testutil::runResult got = run(argv, "");
    EXPECT_EQ(r.out, got.out);
    EXPECT_EQ(r.err, got.err);
    EXPECT_EQ(r.status, got.status);
  }
}

// Blank lines give nothing; invalid lines get the parse-error line and the
// lines after them are handled; surrounding white space and CRLF are
// trimmed; a last line without a line feed is handled.
TEST(Relay, ReadsFramesAndValidatesLines) {
  scriptedServer server(desktop);
  std::string input =
      "\n"
      " \t \r\n"
      "{\n"
      "{} {}\n"
      "[1,2\n"
      "  {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\xe2\x80\x83{\"jsonrpc\":\"2.0\",\"id\":\"a<b\",\"method\":\"ping\"}\xc2\xa0\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";
  testutil::runResult got = run(quzelCommand({"mcp", "--anything"}), input, relayEnv(server));
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("", got.err);
  // The parse errors are written by the reading loop itself, in order; the
  // replies of tasks may come in any order after their own line was read.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < got.out.size();) {
    std::size_t nl = got.out.find('\n', start);
    ASSERT_NE(std::string::npos, nl);
    lines.push_back(got.out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(6u, lines.size()) << got.out;
  EXPECT_EQ(parseError, lines[0]);
  EXPECT_EQ(parseError, lines[1]);
  EXPECT_EQ(parseError, lines[2]);
  std::vector<std::string> replies(lines.begin() + 3, lines.end());
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})", replies[0]);
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"result":{}})", replies[1]);
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":3,"result":{}})", replies[2]);
}

// Input that ends in the middle of a line: what was read is the last line
// and gets its answer, a parse error when it is not whole JSON; the relay
// still drains, tears down and ends with status 0.
TEST(Relay, InputEndsMidLine) {
  struct row {
    const char* name;
    std::string tail;
  };
  const row rows[] = {
      {"inside a member name", R"({"jsonrpc":"2.0","id":2,"meth)"},
      {"inside a string", R"({"jsonrpc":"2.0","id":2,"method":"pi)"},
      {"inside a UTF-8 sequence", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xe2\x82"},
      {"after a carriage return", "{\"jsonrpc\":\"2.0\",\r"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop(
        [](const testutil::recordedRequest&) { return reply::http(200, "", ""); });
    testutil::runResult got = run(quzelCommand({"mcp"}),
                                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                  "\n" +
                                      r.tail,
                                  relayEnv(desktop));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(testutil::result(1) + "\n" + parseError + "\n", got.out);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(1u, testutil::countMethod(desktop, "DELETE"));
  }
}

TEST(Relay, NestingLimit) {
  scriptedServer server(desktop);
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  testutil::runResult got =
      run(quzelCommand({"mcp"}), tooDeep + "\n" + deep + "\n", relayEnv(server));
  EXPECT_EQ(0, got.status);
  // The too-deep line is rejected; the deep one is a batch whose single
  // member (an array) is forwarded as a notification, so it gets no reply.
  EXPECT_EQ(parseError + "\n", got.out);
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  EXPECT_EQ("POST", server.requests()[0].method);
}

// Where standard input is a regular file (or /dev/null), which epoll cannot
// watch, the relay reads it on a thread of its own and answers as it does
// from a pipe: forwarded calls, answers of its own, parse errors and the
// last line without a line feed.
TEST(Relay, InputFromAFileIsReadAsFromAPipe) {
  if (testutil::testCommandSet()) GTEST_SKIP() << "a shell redirects the file";
  testutil::tempDir dir("quzel-input");
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"x\"}}";
  const std::filesystem::path file = dir.path / "input";
  {
    std::ofstream out(file, std::ios::binary);
    out << input;
  }
  struct row {
    const char* name;
    std::string from;
    std::string expected;
  };
  const row rows[] = {
      {"a regular file", file.string(),
       testutil::result(1) + "\n" + parseError + "\n" + R"({"jsonrpc":"2.0","id":2,"result":{}})" +
           "\n"},
      {"/dev/null", "/dev/null", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([](const testutil::recordedRequest& req) {
      if (req.method != "POST") return desktop(req);
      return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})");
    });
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" mcp < \"$1\"",
                                     testutil::quzelBinary(), r.from};
    testutil::runResult got = run(argv, "", relayEnv(server));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(r.expected, got.out);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(1u, testutil::countMethod(server, "DELETE"));
  }
}

// Empty input: no output, an immediate drain, one teardown, status 0.
TEST(Relay, EmptyInputSendsOneTeardown) {
  scriptedServer server(desktop);
  auto start = std::chrono::steady_clock::now();
  testutil::runResult got = run(quzelCommand({"mcp"}), "", relayEnv(server));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("", got.out);
  ASSERT_EQ(1u, server.requestCount());
  testutil::recordedRequest teardown = server.requests()[0];
  EXPECT_EQ("DELETE /mcp HTTP/1.1", teardown.requestLine);
  EXPECT_EQ("2025-03-26", teardown.header("Mcp-Protocol-Version"));
  EXPECT_EQ("CLI", teardown.header("X-Quzel-From"));
  EXPECT_EQ(36u, teardown.header("Mcp-Session-Id").size());
}

// A reply that arrives within the drain is written before the teardown; one
// that arrives later is never written.
TEST(Relay, DrainWaitsForRunningTasks) {
  scriptedServer server([](const testutil::recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(200, "text/plain", "");
    reply slow = reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
    slow.delay = r.body.find("slow") != std::string::npos ? 8000ms : 1000ms;
    return slow;
  });
  {
    testutil::runResult got =
        run(quzelCommand({"mcp"}),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quick"}})",
            relayEnv(server));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", got.out);
  }
  auto start = std::chrono::steady_clock::now();
  testutil::runResult got =
      run(quzelCommand({"mcp"}),
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
          relayEnv(server));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("", got.out);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7500ms);
}

// SIGTERM and SIGINT while a request waits: teardown, status 0 at once, no
// reply for that request. (Under Wine SIGINT arrives as Ctrl-C.)
TEST(Relay, SignalsEndTheRelayAfterATeardown) {
  for (int sig : testutil::terminationSignals()) {
    SCOPED_TRACE(sig);
    scriptedServer server([](const testutil::recordedRequest& r) {
      if (r.method == "DELETE") return reply::http(200, "text/plain", "");
      reply hang;
      hang.act = reply::action::hang;
      return hang;
    });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(server));
    relay.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                "\n");
    relay.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                "\n");
    EXPECT_EQ(R"({"jsonrpc":"2.0","id":2,"result":{}})", relay.readLine(5s).value_or("<none>"));
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    relay.signal(sig);
    EXPECT_EQ(0, relay.wait(5s).value_or(-1));
    EXPECT_EQ("", relay.remainingOutput());
    std::vector<testutil::recordedRequest> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("DELETE", requests[1].method);
  }
}

// When the agent stops reading, writes fail; the relay keeps reading and
// ends normally at the end of its input.
TEST(Relay, ClosedOutputDoesNotEndTheRelay) {
  scriptedServer server(desktop);
  childProcess relay(quzelCommand({"mcp"}), relayEnv(server));
  relay.closeOutput();
  for (int i = 0; i < 50; ++i)
    relay.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                "\n");
  relay.write("not json\n");
  relay.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
              "\n");
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(10s).value_or(-1));
  EXPECT_EQ("DELETE", server.requests().back().method);
}

}  // namespace
}  // namespace quzel
