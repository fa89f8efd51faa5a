#include "relay/forwarding.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/relay_session.h"
#include "testutil/descriptors.h"
#include "testutil/scripted_server.h"

namespace quzel::relay {

void PrintTo(relayOutcome o, std::ostream* os) {
  switch (o) {
    case relayOutcome::outcomeReply:
      *os << "outcomeReply";
      break;
    case relayOutcome::outcomeUnavailable:
      *os << "outcomeUnavailable";
      break;
    case relayOutcome::outcomeEmpty:
      *os << "outcomeEmpty";
      break;
  }
}

namespace {

using namespace std::chrono_literals;
using testutil::recordedRequest;
using testutil::reply;
using testutil::scriptedServer;

constexpr std::string_view kSession = "0b6c4a8e-3f4f-4d0b-9a51-0d2f3c7e5a10";

// The context's output: forwarding and teardown write nothing there.
using testutil::outputPipe;

relaySettings settingsFor(std::string base, int outFd,
                          std::chrono::milliseconds relayLimit = 1500ms) {
  relaySettings s;
  s.sessionID = std::string(kSession);
  s.quzelOrigin = "http://127.0.0.1:1";
  s.desktopBase = std::move(base);
  s.outFd = outFd;
  s.relayLimit = relayLimit;
  s.configLimit = 1000ms;
  s.teardownLimit = 300ms;
  return s;
}

// AddressSanitizer and ThreadSanitizer reserve address space of their own
// and end the process when an allocation fails.
bool runsUnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::string requestFor(const std::optional<std::string>& id) {
  if (!id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})";
  }
  return R"({"jsonrpc":"2.0","id":)" + *id + R"(,"method":"tools/call","params":{"name":"x"}})";
}

using testutil::act;
using testutil::openStream;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

const std::string kAnswer = R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})";
const std::string kProgress =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
const std::string kErrorPrefix = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":")";
const std::string kTimedOut =
    R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Timed out waiting for a response from the Quzel MCP server"}})";
const std::string kInvalidJSON =
    R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Invalid JSON response from Quzel MCP server"}})";

enum class where { server, refused, unresolvable, badURL };
enum class match {
  exact,      // the reply is `want`
  prefix,     // the reply starts with `want`
  causeOnly,  // an error reply whose message is a bare cause, not "Post ..."
};

struct failureRow {
  const char* name;
  reply answer;
  std::optional<std::string> id;
  relayOutcome outcome;
  std::string want;  // "{URL}" stands for the request URL
  match how = match::exact;
  where to = where::server;
};

std::vector<failureRow> failureRows() {
  using a = reply::action;
  const relayOutcome R = relayOutcome::outcomeReply;
  const relayOutcome U = relayOutcome::outcomeUnavailable;
  const relayOutcome E = relayOutcome::outcomeEmpty;
  return {
      {"URL does not parse",
       {},
       "7",
       R,
       kErrorPrefix + R"(parse \"http://[::1/mcp\": )",
       match::prefix,
       where::badURL},
      {"nothing listens", {}, "7", U, "", match::exact, where::refused},
      {"host name does not resolve", {}, "7", U, "", match::exact, where::unresolvable},
      {"reset before the answer", act(a::reset), "7", U, ""},
      {"reset while the body is read",
       act(a::respondThenReset,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\","),
       "7", U, ""},
      {"no answer within the limit", act(a::hang), "7", R, kTimedOut},
      {"body stalls within the limit",
       act(a::respondThenHang,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Length: 100\r\n\r\n{\"jsonrpc\":"),
       "7", R, kTimedOut},
      {"open event stream without the answer",
       act(a::respondThenHang, openStream("text/event-stream", "data: " + kProgress + "\n\n")), "7",
       R, kTimedOut},
      {"closed without an answer", act(a::close), "7", R, kErrorPrefix + R"(Post \"{URL}\": )",
       match::prefix},
      {"body cut short",
       act(a::respondAndClose,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Length: 100\r\n\r\n{\"jsonrpc\":"),
       "7", R, kErrorPrefix, match::causeOnly},
      {"202 with a body", reply::http(202, "application/json", kAnswer), "7", E, ""},
      {"202 for a notification", reply::http(202, "", ""), std::nullopt, E, ""},
      {"outside 2xx, JSON-RPC body",
       reply::http(400, "application/json",
                   R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad"}})"),
       "7", R, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad"}})"},
      {"outside 2xx, other JSON body", reply::http(400, "application/json", R"({"error":"bad"})"),
       "7", R, kErrorPrefix + R"({\"error\":\"bad\"}"}})"},
      {"outside 2xx, text body", reply::http(500, "text/plain", "boom"), "7", R,
       kErrorPrefix + R"(boom"}})"},
      {"outside 2xx, text kept whole and escaped",
       reply::http(503, "text/event-stream", " <b>down</b> & out\n"), "7", R,
       kErrorPrefix + R"( \u003cb\u003edown\u003c/b\u003e \u0026 out\n"}})"},
      {"outside 2xx, empty body", reply::http(404, "", ""), "7", R,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"HTTP 404"}})"},
      {"outside 2xx, empty body, notification", reply::http(502, "", ""), std::nullopt, R,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"HTTP 502"}})"},
      {"200, empty body", reply::http(200, "application/json", ""), "7", E, ""},
      {"204, empty body", reply::http(204, "", ""), "7", E, ""},
      {"200, JSON body and a line feed", reply::http(200, "application/json", kAnswer + "\n"), "7",
       R, kAnswer + "\n"},
      {"200, white space around the JSON",
       reply::http(200, "application/json", " \r\n" + kAnswer + "\r\n"), "7", R,
       " \r\n" + kAnswer + "\r\n"},
      {"200, body 42", reply::http(200, "application/json", "42"), "7", R, "42"},
      {"200, not JSON", reply::http(200, "text/html", "ok"), "7", R, kInvalidJSON},
      {"event stream with the answer",
       reply::http(200, "text/event-stream; charset=utf-8",
                   "data: " + kProgress + "\n\nevent: message\r\ndata: " + kAnswer + "\r\n\r\n"),
       "7", R, kAnswer},
      {"event stream kept open after the answer",
       act(a::respondThenHang,
           openStream("text/event-stream", "data: " + kProgress + "\n\ndata: " + kAnswer + "\n\n")),
       "7", R, kAnswer},
      {"event stream without the answer",
       reply::http(200, "text/event-stream",
                   "data: " + kProgress + "\n\ndata: {\"id\":\"7\",\"result\":1}\n\n"),
       "7", E, ""},
      {"event-stream type in other letter case",
       reply::http(200, "Text/Event-Stream", "data: " + kAnswer + "\n\n"), "7", R, kInvalidJSON},
  };
}

// Every way an exchange can end, with the outcome and the exact bytes handed
// back.
TEST(Forwarding, FailureTable) {
  for (const failureRow& row : failureRows()) {
    SCOPED_TRACE(row.name);
    scriptedServer server([&](const recordedRequest&) { return row.answer; });
    std::string base = server.baseURL();
    if (row.to == where::refused) base = testutil::nothingListens();
    if (row.to == where::unresolvable) base = "http://quzel-desktop.invalid";
    if (row.to == where::badURL) base = "http://[::1";
    outputPipe out;
    relayContext ctx(settingsFor(base, out.writeEnd()));
    const std::string message = requestFor(row.id);
    const rawJSON id = row.id ? rawJSON(*row.id) : std::nullopt;

    const relayResult got = relayToMCPServer(ctx, testutil::validJSON(message), id);

    EXPECT_EQ(row.outcome, got.outcome);
    const std::string want = replaceAll(row.want, "{URL}", ctx.mcpURL());
    switch (row.how) {
      case match::exact:
        EXPECT_EQ(want, got.reply);
        break;
      case match::prefix:
        EXPECT_TRUE(got.reply.starts_with(want)) << got.reply;
        EXPECT_GT(got.reply.size(), want.size() + 3) << "no reason given";
        EXPECT_TRUE(got.reply.ends_with("\"}}")) << got.reply;
        break;
      case match::causeOnly:
        EXPECT_TRUE(got.reply.starts_with(want)) << got.reply;
        EXPECT_FALSE(got.reply.starts_with(want + "Post ")) << got.reply;
        EXPECT_GT(got.reply.size(), want.size() + 3) << "no cause given";
        break;
    }
    if (row.to == where::server) {
      ASSERT_GE(server.requestCount(), 1u);
      // Without a known identity the message goes byte for byte.
      EXPECT_EQ(message, server.requests()[0].body);
    }
    EXPECT_EQ("", out.drained());
  }
}

// The lines that reach the wire: the request line and the five headers of
// a forwarding, spelled exactly and in order, each sent once.
TEST(Forwarding, HeaderLinesOnTheWire) {
  scriptedServer server(
      [](const recordedRequest&) { return reply::http(200, "application/json", kAnswer); });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  const std::string message = requestFor("7");
  ASSERT_EQ(relayOutcome::outcomeReply,
            relayToMCPServer(ctx, testutil::validJSON(message), rawJSON("7")).outcome);
  ctx.setProtocolVersion("2025-06-18");
  ASSERT_EQ(relayOutcome::outcomeReply,
            relayToMCPServer(ctx, testutil::validJSON(message), rawJSON("7")).outcome);

  const std::vector<recordedRequest> reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  const char* versions[] = {"2025-03-26", "2025-06-18"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    const recordedRequest& r = reqs[i];
    EXPECT_EQ("POST /mcp HTTP/1.1", r.requestLine);
    const std::vector<std::string> ours = {
        "Content-Type: application/json",
        "Accept: application/json, text/event-stream",
        "Mcp-Session-Id: " + std::string(kSession),
        std::string("Mcp-Protocol-Version: ") + versions[i],
        "X-Quzel-From: CLI",
    };
    std::size_t last = 0;
    for (const std::string& line : ours) {
      const auto at = std::find(r.headerLines.begin(), r.headerLines.end(), line);
      ASSERT_NE(r.headerLines.end(), at) << "missing " << line;
      const std::size_t pos = static_cast<std::size_t>(at - r.headerLines.begin());
      EXPECT_GE(pos, last) << line << " out of order";
      last = pos;
      // No second line of the same name, in any letter case.
      const std::string name = line.substr(0, line.find(':') + 1);
      const auto sameName = [&](const std::string& l) {
        return l.size() >= name.size() &&
               std::equal(name.begin(), name.end(), l.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) ==
                        std::tolower(static_cast<unsigned char>(y));
               });
      };
      EXPECT_EQ(1, std::count_if(r.headerLines.begin(), r.headerLines.end(), sameName)) << name;
    }
    EXPECT_EQ(std::to_string(message.size()), r.header("Content-Length"));
    EXPECT_FALSE(r.hasHeader("Expect"));
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  }
  EXPECT_EQ("", out.drained());
}

// The identity of the agent put into a message: the whole message written
// anew, members sorted, numbers in their shortest form.
TEST(Forwarding, ReencodedWithTheIdentity) {
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":3,"result":{}})");
  });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  ctx.setClientInfo("demo agent", "", "1.2");
  const std::string message =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x","arguments":{"b":1.50,"a":true}}})";

  const relayResult got = relayToMCPServer(ctx, testutil::validJSON(message), rawJSON("3"));

  EXPECT_EQ(relayOutcome::outcomeReply, got.outcome);
  ASSERT_EQ(1u, server.requestCount());
  EXPECT_EQ(
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"demo agent","version":"1.2"}},"arguments":{"a":true,"b":1.5},"name":"x"}})",
      server.requests()[0].body);
}

// Numbers that a double cannot hold exactly reach the endpoint as the agent
// wrote them, and the answer to such an id still finds its way back.
TEST(Forwarding, ReencodingKeepsNumbersWhole) {
  const std::string answer =
      R"({"jsonrpc":"2.0","id":9007199254740993,"result":{"n":12345678901234567890}})";
  scriptedServer server([&](const recordedRequest&) {
    return reply::http(200, "text/event-stream",
                       "data: {\"jsonrpc\":\"2.0\",\"id\":9007199254740992,\"method\":\"x\"}\n\n"
                       "data: " +
                           answer + "\n\n");
  });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  ctx.setClientInfo("demo agent", "", "1.2");
  const std::string message =
      R"({"jsonrpc":"2.0","id":9007199254740993,"method":"tools/call","params":{"name":"big","arguments":{"n":12345678901234567890,"f":1.50,"e":1e2,"m":-0.0000001}}})";

  const relayResult got =
      relayToMCPServer(ctx, testutil::validJSON(message), rawJSON("9007199254740993"));

  ASSERT_EQ(1u, server.requestCount());
  EXPECT_EQ(
      R"({"id":9007199254740993,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"demo agent","version":"1.2"}},"arguments":{"e":100,"f":1.5,"m":-1e-7,"n":12345678901234567890},"name":"big"}})",
      server.requests()[0].body);
  EXPECT_EQ(relayOutcome::outcomeReply, got.outcome);
  EXPECT_EQ(answer, got.reply);
}

// The bytes to send, absent for the message unchanged; a message that cannot
// be handled fails the test.
std::optional<std::string> sentBytes(identityResult r) {
  switch (r.outcome) {
    case identityOutcome::outcomeSendBytes:
      return std::move(r.bytes);
    case identityOutcome::outcomeSendUnchanged:
      EXPECT_EQ("", r.bytes);
      return std::nullopt;
    case identityOutcome::outcomeCannotHandle:
      ADD_FAILURE() << "cannot handle";
      return std::nullopt;
  }
  return std::nullopt;
}

struct metaRow {
  const char* name;
  std::string message;
  std::optional<std::string> sent;  // absent: the message goes unchanged
};

// Where the identity goes, and the messages that go unchanged although an
// identity is known.
TEST(Forwarding, IdentityInMeta) {
  const std::string who =
      R"("io.modelcontextprotocol/clientInfo":{"name":"agent","title":"The Agent","version":"3"})";
  const std::vector<metaRow> rows = {
      {"other members of _meta stay, after the identity",
       R"({"id":1,"method":"m","params":{"_meta":{"progressToken":"p1","a":[1]}}})",
       R"({"id":1,"method":"m","params":{"_meta":{"a":[1],)" + who + R"(,"progressToken":"p1"}}})"},
      {"an identity already there is replaced",
       R"({"id":1,"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"old"}}}})",
       R"({"id":1,"params":{"_meta":{)" + who + "}}}"},
      {"_meta a string", R"({"params":{"_meta":"s","z":null}})",
       R"({"params":{"_meta":{)" + who + R"(},"z":null}})"},
      {"_meta null", R"({"params":{"_meta":null}})", R"({"params":{"_meta":{)" + who + "}}}"},
      {"_meta missing", R"( { "params" : { } } )", R"({"params":{"_meta":{)" + who + "}}}"},
      {"repeated members and escapes", R"({"a":1,"a":2,"params":{"t":"\u0041\/<"}})",
       R"({"a":2,"params":{"_meta":{)" + who + R"(},"t":"A/\u003c"}})"},
      {"no params", R"({"jsonrpc":"2.0", "method":"notifications/x"})", std::nullopt},
      {"params an array", R"({"method":"m","params":[1, 2]})", std::nullopt},
      {"params null", R"({"method":"m","params":null})", std::nullopt},
      {"params a string", R"({"method":"m","params":"x"})", std::nullopt},
      {"a number too large for a double", R"({"method":"m","params":{"x":1e400}})", std::nullopt},
      {"an array message", R"([{"method":"m","params":{}}])", std::nullopt},
      {"the text null", "null", std::nullopt},
      {"a string message", R"("params")", std::nullopt},
  };
  scriptedServer server([](const recordedRequest&) { return reply::http(202, "", ""); });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  ctx.setClientInfo("agent", "The Agent", "3");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const metaRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.sent, sentBytes(attachClientInfoTo(ctx, testutil::validJSON(row.message))));
    EXPECT_EQ(relayOutcome::outcomeEmpty,
              relayToMCPServer(ctx, testutil::validJSON(row.message), std::nullopt).outcome);
    ASSERT_TRUE(server.waitForRequests(i + 1, 5s));
    EXPECT_EQ(row.sent.value_or(row.message), server.requests()[i].body);
  }
}

// Without a known identity nothing is decoded, whatever the message holds.
TEST(Forwarding, NoIdentityNoChange) {
  outputPipe out;
  relayContext ctx(settingsFor(testutil::nothingListens(), out.writeEnd()));
  EXPECT_EQ(std::nullopt, sentBytes(attachClientInfoTo(
                              ctx, testutil::validJSON(R"({ "id" : 1.0, "params" : { } })"))));
  ctx.setClientInfo("  ", "t", "v");  // a blank name stores nothing
  EXPECT_EQ(std::nullopt,
            sentBytes(attachClientInfoTo(ctx, testutil::validJSON(R"({"params":{}})"))));
}

// A message there is no memory to put the identity into is not sent: a
// request is answered with an error, a notification with nothing. Run in a
// child process whose address space is capped just above what it holds, so
// that the re-encoding's output cannot be had.
TEST(Forwarding, NoMemoryForTheIdentity) {
  if (runsUnderSanitizer()) GTEST_SKIP() << "the sanitizers' allocators end the process";
  scriptedServer server([](const recordedRequest&) { return reply::http(202, "", ""); });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  ctx.setClientInfo("agent", "The Agent", "3");
  const std::string message =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"text":")" +
      std::string(64 << 20, 'x') + R"("}})";
  const std::string expected =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Not enough memory to forward the message"}})";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const identityResult r = attachClientInfoTo(ctx, testutil::validJSON(message));
    if (r.outcome != identityOutcome::outcomeCannotHandle || !r.bytes.empty()) _exit(3);
    const relayResult request = relayToMCPServer(ctx, testutil::validJSON(message), "7");
    if (request.outcome != relayOutcome::outcomeReply || request.reply != expected) _exit(4);
    const relayResult notification =
        relayToMCPServer(ctx, testutil::validJSON(message), std::nullopt);
    if (notification.outcome != relayOutcome::outcomeEmpty) _exit(5);
    _exit(0);
  }
  int status = -1;
  for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no limit, 3: outcome, 4: request, 5: notification";
  EXPECT_TRUE(server.requests().empty());

  // With the memory to spare, the same message goes with the identity.
  const identityResult r = attachClientInfoTo(ctx, testutil::validJSON(message));
  EXPECT_EQ(identityOutcome::outcomeSendBytes, r.outcome);
  EXPECT_TRUE(R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{)"
              R"("io.modelcontextprotocol/clientInfo":{"name":"agent","title":"The Agent",)"
              R"("version":"3"}},"text":")" +
                  std::string(64 << 20, 'x') + R"("}})" ==
              r.bytes);
}

// Forwardings from many threads at once share the clients and each gets its
// own answer.
TEST(Forwarding, ConcurrentExchanges) {
  scriptedServer server(
      [](const recordedRequest& r) { return reply::http(200, "application/json", r.body); });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd(), 10s));
  std::vector<relayResult> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string id = std::to_string(i);
      results[i] = relayToMCPServer(ctx, testutil::validJSON(requestFor(id)), rawJSON(id));
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(relayOutcome::outcomeReply, results[i].outcome);
    EXPECT_EQ(requestFor(std::to_string(i)), results[i].reply);
  }
}

// A request of the 2026-07-28 revision, forwarded and waited for: the
// relay first finds the desktop's era.
relayResult forwardModern(relayContext& ctx, int id) {
  const std::string message =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
      R"(,"method":"tools/call","params":{"name":"x","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  jsonRPCEnvelope env;
  readEnvelope(message, env);
  return relayToMCPServer(ctx, testutil::validJSON(message), env.ID);
}

// A probe of the desktop's era that fails is remembered for 30 s: calls
// meanwhile go in the handshake era without probing, and the first call
// after it probes once more.
TEST(Forwarding, FailedProbeRememberedForAWhile) {
  scriptedServer server([](const recordedRequest& r) {
    if (r.header("Mcp-Method") == "server/discover") return reply::http(500, "text/plain", "down");
    return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  auto probes = [&] {
    std::size_t n = 0;
    for (const recordedRequest& r : server.requests())
      n += r.header("Mcp-Method") == "server/discover";
    return n;
  };
  std::atomic<std::int64_t> nowMs{1000000};
  outputPipe out;
  relaySettings s = settingsFor(server.baseURL(), out.writeEnd());
  s.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs)); };
  relayContext ctx(std::move(s));
  struct step {
    std::int64_t advanceMs;
    std::size_t probesAfter;
  };
  const step steps[] = {{0, 1}, {0, 1}, {29999, 1}, {1, 2}, {0, 2}, {10000, 2}, {20000, 3}};
  int id = 0;
  for (const step& st : steps) {
    nowMs += st.advanceMs;
    SCOPED_TRACE("call " + std::to_string(++id) + " at " + std::to_string(nowMs - 1000000) + " ms");
    relayResult r = forwardModern(ctx, 1);
    EXPECT_EQ(relayOutcome::outcomeReply, r.outcome);
    EXPECT_EQ(st.probesAfter, probes());
    EXPECT_EQ(desktopEra::unknown, ctx.desktop().current());
  }
  // Every call went, in the handshake era.
  EXPECT_EQ(std::size(steps), server.requestCount() - probes());
  for (const recordedRequest& r : server.requests()) {
    if (r.header("Mcp-Method") != "server/discover") {
      EXPECT_TRUE(r.hasHeader("Mcp-Session-Id"));
    }
  }
}

// A value that would break the request's head is refused by the HTTP
// client before anything is sent, whatever builds it; the caller gets an
// error that says so.
TEST(Forwarding, HeaderThatWouldBreakTheHeadIsNotSent) {
  scriptedServer server(
      [](const recordedRequest&) { return reply::http(200, "application/json", "{}"); });
  outputPipe out;
  relaySettings s = settingsFor(server.baseURL(), out.writeEnd());
  s.sessionID = "0b6c4a8e\r\nX-Injected: 1";
  relayContext ctx(std::move(s));
  relayResult r = relayToMCPServer(ctx, testutil::validJSON(requestFor("7")), rawJSON("7"));
  EXPECT_EQ(relayOutcome::outcomeReply, r.outcome);
  EXPECT_EQ(
      kErrorPrefix + R"(Post \")" + server.baseURL() +
          R"(/mcp\": header \"Mcp-Session-Id\" refused: its value holds a carriage return, line feed or NUL"}})",
      r.reply);
  EXPECT_EQ(0u, server.connectionCount());
}

// The kinds of failure that mean the desktop cannot be reached, wherever
// they arose; the others are answered with the failure's text.
TEST(Forwarding, ConnectionFailures) {
  struct row {
    http::failureKind kind;
    bool connection;
  };
  const std::vector<row> rows = {
      {http::failureKind::nameResolution, true}, {http::failureKind::connecting, true},
      {http::failureKind::refused, true},        {http::failureKind::connectTimeout, true},
      {http::failureKind::reset, true},          {http::failureKind::timeout, false},
      {http::failureKind::badURL, false},        {http::failureKind::other, false},
      {http::failureKind::badHeader, false},
  };
  for (const row& r : rows) {
    for (bool readingBody : {false, true}) {
      SCOPED_TRACE(static_cast<int>(r.kind) * 10 + readingBody);
      http::failure f;
      f.kind = r.kind;
      f.readingBody = readingBody;
      EXPECT_EQ(r.connection, isConnectionFailure(&f));
    }
  }
  EXPECT_FALSE(isConnectionFailure(nullptr));
}

// The teardown: one DELETE with the three session headers, and nothing
// written. It runs once per run: a second call (the end of input meeting a
// signal) sends nothing more.
TEST(Teardown, SendsDeleteWithItsHeaders) {
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "application/json", "{\"ignored\":true}");
  });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  ctx.setProtocolVersion("2025-06-18");
  shutdown(ctx);
  shutdown(ctx);

  ASSERT_TRUE(server.waitForRequests(1, 5s));
  std::this_thread::sleep_for(100ms);
  const std::vector<recordedRequest> reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  const char* versions[] = {"2025-06-18"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    const recordedRequest& r = reqs[i];
    EXPECT_EQ("DELETE /mcp HTTP/1.1", r.requestLine);
    const std::vector<std::string> ours = {
        "Mcp-Session-Id: " + std::string(kSession),
        std::string("Mcp-Protocol-Version: ") + versions[i],
        "X-Quzel-From: CLI",
    };
    auto from = r.headerLines.begin();
    for (const std::string& line : ours) {
      from = std::find(from, r.headerLines.end(), line);
      ASSERT_NE(r.headerLines.end(), from) << "missing or out of order: " << line;
    }
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(std::string::npos, r.header("Accept").find("event-stream"));
    EXPECT_EQ("", r.body);
  }
  EXPECT_EQ("", out.drained());
}

// Against an endpoint that never answers, the teardown gives up at its own
// limit.
TEST(Teardown, GivesUpOnAHangingEndpoint) {
  scriptedServer server([](const recordedRequest&) { return act(reply::action::hang); });
  outputPipe out;
  relayContext ctx(settingsFor(server.baseURL(), out.writeEnd()));
  const auto start = std::chrono::steady_clock::now();
  shutdown(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(1u, server.requestCount());
  EXPECT_EQ("DELETE", server.requests().at(0).method);
  // The limit is 300 ms; an unbounded wait would never return.
  EXPECT_LT(took, 10s);
  EXPECT_EQ("", out.drained());
}

// With nothing listening the teardown returns without waiting for its limit,
// and with a URL that does not parse it sends nothing.
TEST(Teardown, NothingListening) {
  for (const std::string& base : {testutil::nothingListens(), std::string("http://[::1")}) {
    SCOPED_TRACE(base);
    outputPipe out;
    relaySettings s = settingsFor(base, out.writeEnd());
    s.teardownLimit = 60s;
    relayContext ctx(std::move(s));
    const auto start = std::chrono::steady_clock::now();
    shutdown(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ("", out.drained());
  }
}

}  // namespace
}  // namespace quzel::relay

namespace quzel::relay {
namespace {

std::vector<std::string> logLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // Each without its time and process id.
  for (std::string line; std::getline(in, line);) {
    const std::size_t pid = line.find(' ');
    lines.push_back(line.substr(line.find(' ', pid + 1) + 1));
  }
  return lines;
}

// The diagnostics log of exchanges: a request and its figures, the era a
// refusal taught, the desktop unreachable, and the teardown.
TEST(Forwarding, DiagnosticsLogLines) {
  const std::string path = testing::TempDir() + "forwarding-diag-" + std::to_string(::getpid());
  std::remove(path.c_str());
  // Refuses the handshake era's request as a desktop of the revision does,
  // then answers the revision's.
  scriptedServer server([](const recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(404, "", "");
    if (r.hasHeader("Mcp-Session-Id")) {
      return reply::http(400, "application/json",
                         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"no"}})");
    }
    return reply::http(200, "application/json", kAnswer);
  });
  outputPipe out;
  relaySettings s = settingsFor(server.baseURL(), out.writeEnd());
  s.log = path;
  relayContext ctx(std::move(s));
  const std::string message = requestFor("7");
  relayResult r = relayToMCPServer(ctx, testutil::validJSON(message), "7");
  EXPECT_EQ(kAnswer, r.reply);
  shutdown(ctx, "signal");

  relaySettings refused = settingsFor(testutil::nothingListens(), out.writeEnd());
  refused.log = path;
  relayContext away(std::move(refused));
  relayToMCPServer(away, testutil::validJSON(message), "7");

  std::vector<std::string> lines = logLines(path);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("era era=modern how=refusal", lines[0]);
  const std::string sent = std::to_string(server.requests().at(1).body.size());
  EXPECT_TRUE(lines[1].starts_with("request method=tools/call id=7 status=200 era=modern ms="))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" sent=" + sent + " received=" + std::to_string(kAnswer.size())))
      << lines[1];
  // A desktop of the revision keeps no session to end.
  EXPECT_EQ("teardown cause=signal session=none", lines[2]);
  EXPECT_EQ("unreachable method=tools/call id=7 kind=refused", lines[3]);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quzel::relay
