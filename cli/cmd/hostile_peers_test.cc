// Hostile and unusual peers, end to end through the built binary: a desktop
// that refuses requests before reading their id, an agent that stops reading
// its output or sends lines larger than memory allows, lines that wait long,
// bytes that are not UTF-8, replies that cannot stand in a batch, and a
// signal while the process is still starting.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/holding_desktop.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"
#include "text/text.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using namespace testutil;  // the relay session helpers

constexpr auto lineLimit = 20s;

// An error that answers no request (id null or missing) answers the request
// that was sent: it takes that request's id. Every other body stays as it
// came, and a notification still gets no line.
TEST(HostilePeers, ErrorWithoutIDTakesTheRequestsID) {
  struct row {
    const char* name;
    int id;
    reply answer;
    std::string want;
  };
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":)";
  const row rows[] = {
      {"400 with id null", 1, reply::http(400, "application/json", refused + "null}"),
       refused + "1}"},
      {"200 without an id", 2,
       reply::http(200, "application/json",
                   R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})"),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2})"},
      {"404 pretty-printed with id null", 3,
       reply::http(404, "application/json",
                   "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": null,\n  \"error\": {\"code\": -32001, "
                   "\"message\": \"Session not found\"}\n}\n"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"Session not found"}})"},
      {"an answer with another id", 4,
       reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":99,"result":{}})"),
       R"({"jsonrpc":"2.0","id":99,"result":{}})"},
      {"an error with an id of its own", 5,
       reply::http(400, "application/json",
                   R"({"jsonrpc":"2.0","id":77,"error":{"code":-32600,"message":"x"}})"),
       R"({"jsonrpc":"2.0","id":77,"error":{"code":-32600,"message":"x"}})"},
      {"a body that is not an object", 6, reply::http(200, "application/json", "[1,2]"), "[1,2]"},
  };
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(200, "", "");
    if (r.body.find("\"id\":\"text\"") != std::string::npos) return rows[0].answer;
    // The notification is refused too; it has no id to take.
    if (r.body.find("notifications/") != std::string::npos) return rows[0].answer;
    for (const row& x : rows) {
      if (idIn(r.body) == x.id) return x.answer;
    }
    return reply::http(500, "text/plain", "unexpected");
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
                      "\n";
  for (const row& r : rows) input += call(r.id) + "\n";
  input += R"({"jsonrpc":"2.0","id":"text","method":"tools/call","params":{}})"
           "\n";
  relay.write(input);
  std::vector<std::string> lines = readLines(relay, std::size(rows) + 1, lineLimit);
  ASSERT_EQ(std::size(rows) + 1, lines.size());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), r.want));
  }
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), refused + "\"text\"}"));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  EXPECT_EQ("", relay.remainingOutput());
}

// ---- A desktop of the 2026-07-28 revision ---------------------------------

constexpr std::string_view kModern = "2026-07-28";

// A request of the 2026-07-28 revision: `methodJSON` and `versionJSON` are
// JSON texts (escapes and all), `name` the tool's.
std::string modernCall(int id, std::string_view methodJSON = R"("tools/call")",
                       std::string_view name = "x",
                       std::string_view versionJSON = R"("2026-07-28")") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" +
         std::string(methodJSON) + R"(,"params":{"name":")" + std::string(name) +
         R"(","_meta":{"io.modelcontextprotocol/protocolVersion":)" + std::string(versionJSON) +
         R"(,"io.modelcontextprotocol/clientCapabilities":{}}}})";
}

std::string modernResult(int id) { return result(id, R"({"resultType":"complete","content":[]})"); }

// Whether the desktop got `r` in the form of the 2026-07-28 revision.
bool sentModern(const recordedRequest& r) { return r.header("MCP-Protocol-Version") == kModern; }

// The POSTs other than the era probe.
std::vector<recordedRequest> callsSent(const scriptedServer& desktop) {
  std::vector<recordedRequest> out;
  for (const recordedRequest& r : desktop.requests()) {
    if (r.method == "POST" && r.header("Mcp-Method") != "server/discover") out.push_back(r);
  }
  return out;
}

std::size_t probes(const scriptedServer& desktop) {
  return desktop.requestCount() - callsSent(desktop).size() - countMethod(desktop, "GET") -
         countMethod(desktop, "DELETE");
}

// A desktop that serves the 2026-07-28 revision only: the probe gets the
// discovery result; a request of the revision gets `own(r)` when that
// gives an answer, else an empty result; a handshake-era request is
// refused with the revision's -32022, as such a desktop does.
scriptedServer::handler modernDesktop(
    std::function<std::optional<reply>(const recordedRequest&)> own = {}) {
  return [own](const recordedRequest& r) {
    if (r.method == "GET") return reply::http(404, "", "");
    if (r.method != "POST") return reply::http(405, "", "");
    if (!sentModern(r)) {
      return reply::http(
          400, "application/json",
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":")" +
              r.header("MCP-Protocol-Version") + R"("}}})");
    }
    if (r.header("Mcp-Method") == "server/discover") {
      return reply::http(
          200, "application/json",
          R"({"jsonrpc":"2.0","id":"p","result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})");
    }
    if (own) {
      if (std::optional<reply> answer = own(r)) return *answer;
    }
    return reply::http(200, "application/json", modernResult(idIn(r.body)));
  };
}

// A method, or a version, that holds a carriage return, a line feed or a
// NUL would end a header line of the request to the desktop (Mcp-Method,
// MCP-Protocol-Version) and let the rest stand as a header of its own: such
// a line gets an error and nothing reaches the desktop for it, whatever its
// era; a notification gets no answer either.
TEST(HostilePeers, HeaderInjectionReachesTheDesktopNever) {
  const std::string invalid =
      R"(,"error":{"code":-32600,"message":"Invalid Request: the method holds a carriage return, line feed or NUL"}})";
  struct row {
    const char* name;
    int id;  // 0: a notification, which gets no line
    std::string line;
    std::string want;  // the whole answer, or its beginning with `prefix`
    bool prefix = false;
  };
  const row rows[] = {
      {"CR LF in a method of the revision", 2, modernCall(2, R"("tools/call\r\nX-Injected: 1")"),
       R"({"jsonrpc":"2.0","id":2)" + invalid},
      {"LF alone in a method of the revision", 3, modernCall(3, R"("tools/call\nX-Injected: 1")"),
       R"({"jsonrpc":"2.0","id":3)" + invalid},
      {"NUL in a method of the revision", 4, modernCall(4, R"("tools/call\u0000X-Injected: 1")"),
       R"({"jsonrpc":"2.0","id":4)" + invalid},
      {"CR LF in the version of the envelope", 5,
       modernCall(5, R"("tools/call")", "x", R"("2026-07-28\r\nX-Injected: 1")"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32022,"message":"Unsupported protocol version",)",
       true},
      {"CR LF in a handshake-era method", 6,
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call\r\nX-Injected: 1","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":6)" + invalid},
      {"CR in a handshake-era method", 7,
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call\rX-Injected: 1","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":7)" + invalid},
      {"CR LF in a notification", 0,
       R"({"jsonrpc":"2.0","method":"notifications/cancelled\r\nX-Injected: 1","params":{"requestId":1}})",
       ""},
  };
  scriptedServer desktop(modernDesktop());
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  // A sound call first: the desktop is then known to speak the revision,
  // whose requests carry the method in a header.
  relay.write(modernCall(1) + "\n");
  ASSERT_EQ(modernResult(1), relay.readLine(lineLimit).value_or("<none>"));
  std::string input;
  for (const row& r : rows) input += r.line + "\n";
  input += modernCall(9) + "\n";
  relay.write(input);
  std::vector<std::string> lines = readLines(relay, std::size(rows), lineLimit);
  ASSERT_EQ(std::size(rows), lines.size()) << "a notification got an answer, or a line none";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.id == 0) continue;
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return idIn(l) == r.id; });
    ASSERT_NE(lines.end(), it);
    if (r.prefix) {
      EXPECT_TRUE(it->starts_with(r.want)) << *it;
    } else {
      EXPECT_EQ(r.want, *it);
    }
  }
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), modernResult(9)));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));

  // The desktop saw the probe and the two sound calls, and nothing of the
  // others: no request with their header lines or their methods.
  for (const recordedRequest& r : desktop.requests()) {
    EXPECT_FALSE(r.hasHeader("X-Injected")) << r.requestLine;
    EXPECT_EQ(std::string::npos, r.body.find("X-Injected")) << r.body;
  }
  std::vector<recordedRequest> sent = callsSent(desktop);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(1, idIn(sent[0].body));
  EXPECT_EQ(9, idIn(sent[1].body));
  EXPECT_EQ(1u, probes(desktop));
}

// The era probe: at most one at a time, and its failure remembered, so that
// a desktop whose server/discover hangs or fails is probed once for a run of
// calls, not once per call; the calls meanwhile go in the handshake era.
TEST(HostilePeers, FailedEraProbeIsRemembered) {
  struct row {
    const char* name;
    reply probeAnswer;
  };
  const row rows[] = {
      {"discover hangs", act(reply::action::hang)},
      {"discover answers 500",
       reply::http(500, "application/json",
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"down"}})")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop([&](const recordedRequest& req) {
      if (req.method == "GET") return reply::http(404, "", "");
      if (req.method != "POST") return reply::http(200, "", "");
      if (req.header("Mcp-Method") == "server/discover") return r.probeAnswer;
      return reply::http(200, "application/json", result(idIn(req.body), R"({"content":[]})"));
    });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    // One call after another: each waits for its answer before the next
    // goes.
    for (int id = 1; id <= 5; ++id) {
      relay.write(modernCall(id) + "\n");
      EXPECT_EQ(modernResult(id), relay.readLine(lineLimit).value_or("<none>")) << id;
    }
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
    EXPECT_EQ(1u, probes(desktop));
    std::vector<recordedRequest> sent = callsSent(desktop);
    ASSERT_EQ(5u, sent.size());
    for (const recordedRequest& c : sent) EXPECT_FALSE(sentModern(c)) << c.body;
    // The probe came first, before any call.
    EXPECT_EQ("server/discover", desktop.requests().at(0).header("Mcp-Method"));
  }
}

// A desktop of the revision that answers one call with an error of its
// own (HTTP 400 with the call's id) has not refused the call for its era:
// the client gets the error as the desktop wrote it, the desktop sees the
// call once, and the next call goes once, in the revision's form.
TEST(HostilePeers, DesktopsOwnErrorKeepsTheEra) {
  struct row {
    const char* name;
    bool modernClient;
    std::string error;  // the desktop's answer to the call named "bad", with id 1
  };
  const row rows[] = {
      {"invalid params", true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: x must be a number"}})"},
      {"invalid params about the envelope", true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/clientInfo: missing","data":{"envelope":{"key":"io.modelcontextprotocol/clientInfo","problem":"missing"}}}})"},
      {"an error of the legacy range that answers the call", true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool failed"}})"},
      {"internal error", true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})"},
      {"invalid params, handshake-era client", false,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: x must be a number"}})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop(modernDesktop([&](const recordedRequest& req) -> std::optional<reply> {
      if (req.body.find(R"("name":"bad")") == std::string::npos) return std::nullopt;
      return reply::http(400, "application/json", r.error);
    }));
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    const std::string first =
        r.modernClient
            ? modernCall(1, R"("tools/call")", "bad")
            : std::string(
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bad"}})");
    const std::string second = r.modernClient ? modernCall(2) : call(2);
    relay.write(first + "\n");
    EXPECT_EQ(r.error, relay.readLine(lineLimit).value_or("<none>"));
    relay.write(second + "\n");
    EXPECT_EQ(modernResult(2), relay.readLine(lineLimit).value_or("<none>"));
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));

    // The failing call went once in the revision's form (a handshake-era
    // client's first went in its own era before the desktop showed its
    // own), and the next once, in the revision's form.
    std::vector<int> modernIDs;
    std::size_t handshakeForm = 0;
    for (const recordedRequest& c : callsSent(desktop)) {
      if (sentModern(c)) {
        modernIDs.push_back(idIn(c.body));
      } else {
        ++handshakeForm;
      }
    }
    EXPECT_EQ((std::vector<int>{1, 2}), modernIDs);
    EXPECT_EQ(r.modernClient ? 0u : 1u, handshakeForm);
  }
}

// An agent that stops reading its output: the relay stops taking input once
// enough replies wait, instead of holding everything the agent sends, and
// the exchanges with the desktop go on meanwhile (a blocked write holds up
// no exchange). Once the agent reads again, the replies come.
TEST(HostilePeers, AgentThatStopsReading) {
  constexpr int calls = 24000;
  // The desktop's connections need descriptors of this process.
  rlimit files{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  // Answers every call at once, on one thread for all connections.
  holdingDesktop desktop(1, 0ms);
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (int id = 1; id <= calls; ++id) input += call(id) + "\n";
  // Lines go in, in modest pieces, until the relay has taken nothing for
  // two seconds; its output is not read meanwhile.
  std::size_t taken = 0;
  while (taken < input.size()) {
    const std::size_t piece = std::min<std::size_t>(16384, input.size() - taken);
    const std::size_t n =
        relay.writeWithoutReading(std::string_view(input).substr(taken, piece), 2s);
    taken += n;
    if (n < piece) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(taken, input.size() * 9 / 10) << "the relay read on while nobody read its output";
  // The calls it took still reach the desktop and end while the output
  // stays blocked: far more than the pipe to the agent can hold replies.
  for (int i = 0; i < 600 && desktop.calls() < 4000; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(desktop.calls(), 4000u) << "exchanges stalled behind the blocked output";

  // Reading again: the replies come, each a call's own result.
  constexpr std::size_t sample = 8000;
  std::vector<std::string> lines = readLines(relay, sample, 120s);
  EXPECT_EQ(sample, lines.size());
  std::vector<bool> answered(calls + 1, false);
  std::size_t good = 0;
  for (const std::string& line : lines) {
    const int id = idIn(line);
    if (id >= 1 && id <= calls && !answered[id] && line == result(id)) {
      answered[id] = true;
      ++good;
    }
  }
  EXPECT_EQ(lines.size(), good);
  // Once the agent has read what waits, the relay takes input again (it
  // looks again whenever its writer has written what it took).
  while (relay.readLine(2s)) {
  }
  if (taken < input.size()) {
    const std::size_t piece = std::min<std::size_t>(16384, input.size() - taken);
    EXPECT_GT(relay.writeWithoutReading(std::string_view(input).substr(taken, piece), 10s), 0u)
        << "the relay took no more input once its output was read";
  }
}

// A desktop that streams a great many notifications for one call while the
// agent does not read its output: the relay pauses that stream while its
// output waits, instead of holding all of it, and goes on as the agent
// reads. Every notification then comes, in order, before the call's reply;
// another call sent meanwhile is answered too.
TEST(HostilePeers, NotificationStreamToAnAgentThatStopsReading) {
  constexpr int notifications = 1000000;
  auto progress = [](int i) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":)" +
           std::to_string(i) + R"(,"message":"one step of a long call"}})";
  };
  std::string stream;
  stream.reserve(std::size_t{110} << 20);
  for (int i = 0; i < notifications; ++i) {
    stream += "data: ";
    stream += progress(i);
    stream += "\n\n";
  }
  stream += "data: " + result(1) + "\n\n";
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(404, "", "");
    if (idIn(r.body) == 1) return reply::http(200, "text/event-stream", stream);
    return reply::http(200, "application/json", result(idIn(r.body)));
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  relay.write(call(1) + "\n");
  ASSERT_TRUE(desktop.waitForRequests(1, lineLimit));
  // Nothing is read until the relay's memory has grown by less than 1 MiB
  // in two seconds, or has passed the bound: held back, it stops at once;
  // unbounded, it grows until it holds the whole stream.
  std::vector<long> resident;
  for (int i = 0; i < 240; ++i) {
    std::this_thread::sleep_for(250ms);
    resident.push_back(residentKiB(relay.pid()));
    if (resident.back() >= 64 * 1024) break;
    if (resident.size() > 8 && resident.back() < resident[resident.size() - 9] + 1024) break;
  }
  relay.write(call(2) + "\n");

  std::vector<std::string> lines = readLines(relay, notifications + 2, 600s);
  ASSERT_EQ(static_cast<std::size_t>(notifications) + 2, lines.size());
  const auto other = std::find(lines.begin(), lines.end(), result(2));
  ASSERT_NE(lines.end(), other) << "the other call was not answered";
  lines.erase(other);
  int outOfOrder = 0;
  for (int i = 0; i < notifications; ++i) {
    if (lines[static_cast<std::size_t>(i)] == progress(i)) continue;
    if (++outOfOrder <= 3) {
      ADD_FAILURE() << "line " << i << ": " << lines[static_cast<std::size_t>(i)];
    }
  }
  EXPECT_EQ(0, outOfOrder);
  EXPECT_EQ(result(1), lines.back());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The stream is 106 MB; held back, the relay's peak stays far below it.
  // (Not under Wine, whose own footprint is counted with the program's.)
  if (!testCommandSet()) {
    const long peak = peakResidentKiB(relay.pid());
    std::printf("peak resident size of the relay: %ld KiB\n", peak);
    EXPECT_LT(peak, 64 * 1024);
  }
#endif
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// Lines too long to be started from the reading loop, and tool lists and
// discoveries that wait for a slow configuration, do not each hold a thread
// of their own.
TEST(HostilePeers, WaitingLinesHoldNoThreadEach) {
  {
    SCOPED_TRACE("long calls held by the desktop");
    constexpr std::size_t lines = 400;
    std::atomic<int> pid{0};
    std::atomic<int> threadsWhileHeld{-1};
    holdingDesktop desktop(lines, 60s, [&] { threadsWhileHeld = threadsOf(pid); });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    pid = relay.pid();
    const std::string padding(20000, 'p');
    std::string input;
    for (std::size_t id = 1; id <= lines; ++id) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"x","arguments":{"pad":")" + padding +
               "\"}}}\n";
    }
    writeInPieces(relay, input);
    std::vector<std::string> got = readLines(relay, lines, 120s);
    EXPECT_EQ(lines, got.size());
    EXPECT_EQ(lines, desktop.mostHeld());
    // Under Wine (QUZEL_TEST_COMMAND) each exchange in flight holds a
    // thread of Wine's own HTTP stack, which real Windows does not: not
    // counted there.
    if (!testCommandSet()) {
      EXPECT_GT(threadsWhileHeld.load(), 0);
      EXPECT_LE(threadsWhileHeld.load(), 72);
    }
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  }
  {
    SCOPED_TRACE("tool lists behind a slow configuration");
    constexpr int lists = 2000;
    scriptedServer desktop([](const recordedRequest& r) {
      if (r.method != "GET") return reply::http(200, "", "");
      reply slow = reply::http(200, "application/json",
                               R"({"tools":[{"name":"echo"}],"instructions":"Use echo."})");
      slow.delay = 1500ms;
      return slow;
    });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    std::string input;
    for (int id = 1; id <= lists; ++id) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/list"})"
               "\n";
    }
    relay.write(input);
    ASSERT_TRUE(desktop.waitForRequests(1, lineLimit));
    std::this_thread::sleep_for(500ms);
    const int threads = threadsOf(relay.pid());
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, 72);
    std::vector<std::string> got = readLines(relay, lists, 60s);
    ASSERT_EQ(static_cast<std::size_t>(lists), got.size());
    for (const std::string& line : got) {
      EXPECT_EQ(result(idIn(line), R"({"tools":[{"name":"echo"}]})"), line);
    }
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  }
  {
    SCOPED_TRACE("discovery of the current revision behind a slow configuration");
    constexpr int lines = 2000;
    scriptedServer desktop([](const recordedRequest& r) {
      if (r.method != "GET") return reply::http(200, "", "");
      reply slow = reply::http(200, "application/json",
                               R"({"tools":[{"name":"echo"}],"instructions":"Use echo."})");
      slow.delay = 1900ms;
      return slow;
    });
    childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
    std::string input;
    for (int id = 1; id <= lines; ++id) {
      input +=
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
          R"(,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
          "\n";
    }
    relay.write(input);
    ASSERT_TRUE(desktop.waitForRequests(1, lineLimit));
    // The most threads seen while the lines wait for the configuration.
    int most = 0;
    for (int i = 0; i < 36; ++i) {
      most = std::max(most, threadsOf(relay.pid()));
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> got = readLines(relay, lines, 120s);
    ASSERT_EQ(static_cast<std::size_t>(lines), got.size());
    std::vector<bool> answered(lines + 1, false);
    for (const std::string& line : got) {
      const int id = idIn(line);
      ASSERT_TRUE(id >= 1 && id <= lines && !answered[static_cast<std::size_t>(id)]) << line;
      answered[static_cast<std::size_t>(id)] = true;
      EXPECT_NE(std::string::npos, line.find(R"("result":)")) << line;
    }
    if (!testCommandSet()) {
      std::printf("most threads of the relay: %d\n", most);
      EXPECT_GT(most, 0);
      EXPECT_LE(most, 72);
    }
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  }
}

// Every line the relay writes is valid UTF-8: bytes that are not, in tool
// definitions or in the desktop's answers, go out as U+FFFD.
TEST(HostilePeers, OutputIsValidUTF8) {
  scriptedServer desktop([](const recordedRequest& r) {
    if (r.method == "GET") {
      return reply::http(
          200, "application/json",
          "{\"tools\":[{\"name\":\"\xff\xfe bad \xc0\xaf\"}],\"instructions\":\"i\"}");
    }
    if (r.method != "POST") return reply::http(200, "", "");
    return reply::http(200, "application/json",
                       result(idIn(r.body), "{\"text\":\"caf\xc3\xa9 \xed\xa0\x80 \xff\"}"));
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  relay.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
              "\n" +
              call(2) + "\n");
  std::vector<std::string> lines = readLines(relay, 2, lineLimit);
  ASSERT_EQ(2u, lines.size());
  std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return idIn(a) < idIn(b); });
  EXPECT_EQ(result(1,
                   "{\"tools\":[{\"name\":\"\xef\xbf\xbd\xef\xbf\xbd bad "
                   "\xef\xbf\xbd\xef\xbf\xbd\"}]}"),
            lines[0]);
  EXPECT_EQ(result(2,
                   "{\"text\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
                   "\xef\xbf\xbd\"}"),
            lines[1]);
  for (const std::string& line : lines) EXPECT_TRUE(text::isValidUTF8(line)) << line;
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// A batch member whose reply cannot stand in the batch's array (it would
// nest past the limit there) is answered with an error, not left out.
TEST(HostilePeers, BatchMemberWhoseReplyNestsTooDeeply) {
  // The tools nest 9,999 levels: the document stays within 10,000 levels,
  // the reply does not, and cannot stand inside the batch's array.
  const std::string tools = std::string(9999, '[') + std::string(9999, ']');
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method == "GET") {
      return reply::http(200, "application/json",
                         R"({"tools":)" + tools + R"(,"instructions":"deep"})");
    }
    return reply::http(200, "", "");
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  relay.write(
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},{"jsonrpc":"2.0","id":2,"method":"ping"}])"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
      "\n");
  std::vector<std::string> lines = readLines(relay, 2, lineLimit);
  ASSERT_EQ(2u, lines.size());
  std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(
      R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"The reply cannot be placed in the batch: it nests too deeply"}},{"jsonrpc":"2.0","id":2,"result":{}}])",
      lines[0].substr(0, 200));
  // Alone, the reply goes out as it is.
  EXPECT_TRUE(lines[1] == result(3, R"({"tools":)" + tools + "}")) << lines[1].substr(0, 200);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// SIGINT and SIGTERM are held back before the libraries initialise (libcurl
// reads the TLS library's configuration then), so that a signal while the
// process starts ends it through the teardown with status 0, not by the
// signal. The order of the system calls shows it; a signal sent right after
// the block must then end the process with 0.
TEST(HostilePeers, SignalsBlockedBeforeTheLibrariesStart) {
  if (testCommandSet()) {
    GTEST_SKIP() << "POSIX signal masks, seen through strace and /proc; Windows has no "
                    "signals to block (a console event before the handler ends the process)";
  }
  const std::string trace =
      std::filesystem::temp_directory_path() / ("quzel-strace-" + std::to_string(getpid()));
  runResult traced =
      run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=rt_sigprocmask,openat,clone,clone3", "-o",
           trace, quzelBinary(), "mcp"},
          "", relayEnv(nothingListens(), noOrigin()));
  ASSERT_EQ(0, traced.status) << traced.err;
  std::ifstream f(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(f, line);) calls.push_back(line);
  std::filesystem::remove(trace);
  auto first = [&](auto match) {
    return std::find_if(calls.begin(), calls.end(), match) - calls.begin();
  };
  const auto block = first([](const std::string& c) {
    return c.find("rt_sigprocmask(SIG_BLOCK, [INT TERM]") != std::string::npos;
  });
  const auto tlsConfig =
      first([](const std::string& c) { return c.find("openssl.cnf") != std::string::npos; });
  const auto thread =
      first([](const std::string& c) { return c.find("clone") != std::string::npos; });
  ASSERT_LT(static_cast<std::size_t>(block), calls.size()) << "the signals were never blocked";
  EXPECT_LT(block, tlsConfig);
  EXPECT_LT(block, thread);

  childProcess relay(quzelCommand({"mcp"}), relayEnv(nothingListens(), noOrigin()));
  for (int i = 0; i < 2000; ++i) {
    std::ifstream status("/proc/" + std::to_string(relay.pid()) + "/status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    if (blocked & (1ull << (SIGTERM - 1))) break;
    std::this_thread::sleep_for(1ms);
  }
  relay.signal(SIGTERM);
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Lines far larger than usual under a tight address-space limit (the
// sanitizers reserve address space of their own, so these rows run only
// without them). After a handshake with a client identity every forwarded
// message is re-encoded; that costs a small multiple of the line, so a
// 64 MB argument of commas goes through. A line larger than the memory the
// relay may have gets an error reply, and the relay goes on.
TEST(HostilePeers, HugeLinesUnderAMemoryLimit) {
  if (testCommandSet()) {
    GTEST_SKIP() << "the address-space limit is POSIX's (ulimit -v), and Wine reserves "
                    "address space of its own";
  }
  scriptedServer desktop([](const recordedRequest& r) {
    if (r.method == "GET") return reply::http(404, "", "");
    if (r.method != "POST") return reply::http(200, "", "");
    return reply::http(200, "application/json",
                       result(idIn(r.body), "{\"bytes\":" + std::to_string(r.body.size()) + "}"));
  });
  childProcess relay({"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" mcp", quzelBinary()},
                     relayEnv(desktop.baseURL(), noOrigin()));
  relay.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent"}}})"
      "\n");
  ASSERT_TRUE(relay.readLine(lineLimit).has_value());

  const std::string commas(64 << 20, ',');
  std::string line =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","arguments":{"s":")" +
      commas + "\"}}}\n";
  writeInPieces(relay, line);
  std::optional<std::string> reply = readLongLine(relay, 60s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"bytes":)")) << *reply;

  // As much as the memory the relay may have: it cannot be held, and is
  // answered.
  line.clear();
  line.shrink_to_fit();
  const std::string huge = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"s":")" +
                           std::string(std::size_t{1} << 30, 'x') + "\"}}\n";
  writeInPieces(relay, huge);
  std::optional<std::string> refused = relay.readLine(120s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->find(R"("code":-32603,"message":"Out of memory)") != std::string::npos)
      << *refused;
  relay.write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
              "\n");
  EXPECT_EQ(result(4), relay.readLine(lineLimit).value_or("<none>"));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}
#endif

}  // namespace
}  // namespace quzel
