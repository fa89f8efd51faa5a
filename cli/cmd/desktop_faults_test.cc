// A desktop application that misbehaves, end to end through the built
// binary: broken, half and hanging exchanges, and connections that the
// desktop closes or drops under a call. The relay's 120 s limit is
// shown in process, with a relay context whose limit is short. The rows
// where much happens at once form the suite DesktopFaultsConcurrent, which
// also runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/context.h"
#include "relay/dispatch.h"
#include "tasks/tasks.h"
#include "testutil/child_process.h"
#include "testutil/descriptors.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using namespace testutil;  // the relay session helpers

constexpr auto lineLimit = 20s;

// Every way the desktop application can fail one exchange, all at once in
// one relay: each call's id picks how the desktop answers it.
TEST(DesktopFaultsConcurrent, DesktopMisbehaves) {
  const std::string answer6 = result(6, R"({"content":[]})");
  std::map<int, reply> answers = {
      {1, act(reply::action::reset)},
      {2, act(reply::action::reset)},
      {3, act(reply::action::respondThenReset,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",")},
      {4, act(reply::action::close)},
      {5, act(reply::action::respondAndClose,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",")},
      // The answer, then the stream stays open.
      {6, act(reply::action::respondThenHang,
              openStream("text/event-stream", "data: " + answer6 + "\n\n"))},
      {7, reply::http(202, "application/json", result(7))},
      {8, reply::http(202, "", "")},
  };
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(200, "", "");
    if (r.method == "GET") return reply::http(404, "", "");
    int id = idIn(r.body);
    if (r.body.find("\"row\":8") != std::string::npos) id = 8;
    auto it = answers.find(id);
    return it == answers.end() ? reply::http(500, "text/plain", "unexpected") : it->second;
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (int id : {1, 3, 4, 5, 6, 7}) input += call(id) + "\n";
  input += call(2, "resources/read") + "\n";
  input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"row":8}})"
           "\n";
  relay.write(input);

  // Wine's HTTP stack hands a chunk of a chunked body over only when the
  // next one arrives (real Windows at once): the answer on a stream that
  // then stays open never comes under Wine, so that row is left out there.
  const bool wine = testCommandSet();
  const std::size_t answered = wine ? 6 : 7;
  std::vector<std::string> lines = readLines(relay, answered, lineLimit);
  ASSERT_EQ(answered, lines.size()) << ::testing::PrintToString(lines);
  std::map<int, std::string> byID;
  for (const std::string& line : lines) byID[idIn(line)] = line;
  const std::string url = desktop.baseURL() + "/mcp";

  const std::string errorStart = R"(,"error":{"code":-32603,"message":")";
  struct row {
    const char* name;
    int id;
    std::string want;
    bool prefixOnly = false;
    // Under Wine, whose sockets now and then read a reset as an orderly end
    // (its HTTP stack then reports a closed connection), this answer too.
    std::string underWine;
  };
  const std::string closedEarly =
      "Post \\\"" + url + "\\\": connection closed before an answer arrived";
  const row rows[] = {
      {"resets before answering a tool call", 1, notRunningTool(1), false,
       errorReply(1, closedEarly)},
      {"resets before answering another request", 2, errorReply(2, kNotRunning), false,
       errorReply(2, closedEarly)},
      {"resets while the body is read", 3, notRunningTool(3), false,
       errorReply(3, "unexpected EOF")},
      // The texts of broken exchanges are the HTTP facility's own: a failure
      // of sending names the request, a failure in the body gives the cause.
      {"closes without answering", 4,
       R"({"jsonrpc":"2.0","id":4)" + errorStart + "Post \\\"" + url + "\\\": ", true, ""},
      {"sends half a body", 5, R"({"jsonrpc":"2.0","id":5)" + errorStart, true, ""},
      {"keeps the event stream open after the answer", 6, answer6, false, ""},
      {"answers 202 to a request", 7, errorReply(7, "Empty response from Quzel MCP server"), false,
       ""},
  };
  for (const row& r : rows) {
    if (wine && r.id == 6) continue;
    SCOPED_TRACE(r.name);
    const std::string& got = byID[r.id];
    if (r.prefixOnly) {
      EXPECT_TRUE(got.starts_with(r.want)) << got;
      EXPECT_TRUE(got.ends_with("\"}}")) << got;
      EXPECT_GT(got.size(), r.want.size() + 3) << got;
      if (r.id == 5) {
        EXPECT_FALSE(got.starts_with(r.want + "Post ")) << got;
      }
    } else if (wine && !r.underWine.empty() && got == r.underWine) {
      continue;
    } else {
      EXPECT_EQ(r.want, got);
    }
  }
  // The notification answered with 202 gets no line; the relay goes on.
  relay.write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
              "\n");
  EXPECT_EQ(result(9), relay.readLine(lineLimit).value_or("<none>"));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  EXPECT_EQ("", relay.remainingOutput());
  EXPECT_EQ("", relay.errorOutput());
  EXPECT_EQ(1u, countMethod(desktop, "DELETE"));
}

// A desktop that takes a call and then says nothing: the reply is the
// time-out once the relay's limit (120 s in the relay, short here) has
// passed, and other lines are not held up meanwhile.
// Handles one line, returning once its reply is written.
void handleAndWait(relay::relayContext& ctx, std::string_view line) {
  tasks::oneShot<bool> finished;
  relay::handleJSONRPCMessage(
      ctx, std::make_unique<relay::inboundMessage>(json::validString(testutil::validJSON(line))),
      [&] { finished.give(true); });
  finished.take();
}

TEST(DesktopFaultsConcurrent, HangingDesktopTimesOut) {
  constexpr auto limit = 800ms;
  struct row {
    const char* name;
    reply answer;
  };
  const row rows[] = {
      {"no answer at all", act(reply::action::hang)},
      {"a head, then silence", act(reply::action::respondThenHang,
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 40\r\n\r\n{\"jsonrpc\":")},
      {"an event stream without the answer, kept open",
       act(reply::action::respondThenHang,
           openStream("text/event-stream", "data: {\"id\":1}\n\n"))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop([&](const recordedRequest&) { return r.answer; });
    outputPipe out;
    relay::relaySettings s;
    s.sessionID = "6a1f0c9e-2b7d-4c3e-9f10-1d2e3f4a5b6c";
    s.quzelOrigin = noOrigin();
    s.desktopBase = desktop.baseURL();
    s.outFd = out.writeEnd();
    s.relayLimit = limit;
    relay::relayContext ctx(std::move(s));

    const auto start = std::chrono::steady_clock::now();
    std::thread waiting([&] { handleAndWait(ctx, call(1)); });
    ASSERT_TRUE(desktop.waitForRequests(1, 5s));
    handleAndWait(ctx, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(result(2), out.readLine(5s).value_or("<none>"));
    EXPECT_EQ(errorReply(1, "Timed out waiting for a response from the Quzel MCP server"),
              out.readLine(10s).value_or("<none>"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    waiting.join();
  }
}

// A busy desktop closes kept-alive connections when they have been idle for
// a short while, as calls keep coming: a call that goes out on a connection
// just as the desktop closes it is sent again on a new one (libcurl's retry
// of a request on a reused connection that died before any answer), and
// never becomes the "isn't running" answer.
TEST(DesktopFaults, BusyDesktopClosesIdleConnections) {
  constexpr auto idle = 25ms;
  scriptedServer desktop(
      [](const recordedRequest& r) {
        return reply::http(200, "application/json", result(idIn(r.body)));
      },
      idle);
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  // Calls one after another, each after a pause around the idle time, so
  // that calls meet connections the desktop is closing at that moment.
  std::mt19937 random(7);
  constexpr int calls = 300;
  int answered = 0;
  for (int id = 1; id <= calls; ++id) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
    relay.write(call(id) + "\n");
    std::string got = relay.readLine(lineLimit).value_or("<none>");
    EXPECT_EQ(result(id), got);
    answered += got == result(id);
  }
  EXPECT_EQ(calls, answered);
  EXPECT_GT(desktop.idleCloses(), 10u);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// The same race made certain: the desktop takes the second request on each
// connection and then closes or resets that connection without answering.
// The relay sends the call again on a new connection and answers it.
TEST(DesktopFaults, CallOnAConnectionThatDiesIsSentAgain) {
  for (reply::action death : {reply::action::close, reply::action::reset}) {
    SCOPED_TRACE(death == reply::action::close ? "closed" : "reset");
    std::mutex mu;
    std::map<std::size_t, int> perConnection;
    scriptedServer desktop([&](const recordedRequest& r) {
      if (r.method != "POST") return reply::http(200, "", "");
      std::lock_guard lock(mu);
      if (++perConnection[r.connection] == 2) return act(death);
      return reply::http(200, "application/json", result(idIn(r.body)));
    });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    for (int id = 1; id <= 6; ++id) {
      relay.write(call(id) + "\n");
      EXPECT_EQ(result(id), relay.readLine(lineLimit).value_or("<none>"));
    }
    // Every call after the first went out twice: on the connection of the
    // call before it, which then died, and again on a new one.
    EXPECT_EQ(11u, countMethod(desktop, "POST"));
    EXPECT_EQ(6u, desktop.connectionCount());
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  }
}

}  // namespace
}  // namespace quzel
