#include "relay/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "relay/handshake.h"
#include "tasks/tasks.h"
#include "testutil/relay_session.h"
#include "testutil/descriptors.h"
#include "testutil/scripted_server.h"

namespace quzel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::nothingListens;
using testutil::recordedRequest;
using testutil::reply;
using testutil::scriptedServer;

constexpr std::string_view notRunningToolError =
    R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Quzel Desktop isn't running. Tell the user to open it, then end your turn. Don't launch Quzel Desktop yourself."}],"isError":true}})";
constexpr std::string_view notRunningError =
    R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Quzel Desktop isn't running. Tell the user to open it, then end your turn. Don't launch Quzel Desktop yourself."}})";

// A relay context whose output goes into a pipe that the test reads, and a
// desktop endpoint that answers as the test says. Every test runs twice:
// with each line handled on the test's thread, and with each line handled
// as the reading loop does: on its own thread when it may wait (as a task),
// on the reading thread otherwise.
class Dispatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    http::globalInit();
    useDesktop(desktop_.baseURL());
  }
  void TearDown() override { ctx_.reset(); }

  void useDesktop(std::string base) {
    relaySettings s;
    s.sessionID = "00000000-0000-4000-8000-000000000000";
    s.desktopBase = std::move(base);
    s.quzelOrigin = nothingListens("127.0.0.2");
    s.outFd = out_.writeEnd();
    s.relayLimit = 10s;
    ctx_ = std::make_unique<relayContext>(std::move(s));
  }

  void answerWith(scriptedServer::handler h) {
    std::lock_guard lock(mu_);
    answer_ = std::move(h);
  }

  // Handles one line and gives everything it wrote. Handling has ended when
  // this reads, so whatever is not in the pipe was never written.
  std::string handle(std::string_view line) {
    std::binary_semaphore finished{0};
    auto m = std::make_unique<inboundMessage>(json::validString(testutil::validJSON(line)));
    if (GetParam() && mayWait(*m)) {
      std::thread task([&, m = std::move(m)]() mutable {
        handleJSONRPCMessage(*ctx_, std::move(m), [&] { finished.release(); });
      });
      finished.acquire();
      task.join();
    } else {
      handleJSONRPCMessage(*ctx_, std::move(m), [&] { finished.release(); });
      finished.acquire();
    }
    return out_.drained();
  }

  std::vector<std::string> forwardedBodies() const {
    std::vector<std::string> bodies;
    for (const recordedRequest& r : desktop_.requests()) bodies.push_back(r.body);
    return bodies;
  }

  std::mutex mu_;
  scriptedServer::handler answer_ = [](const recordedRequest&) {
    return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})");
  };
  // The handler is called outside the lock, so that requests in flight
  // together are answered together.
  scriptedServer desktop_{[this](const recordedRequest& r) {
    scriptedServer::handler h;
    {
      std::lock_guard lock(mu_);
      h = answer_;
    }
    return h(r);
  }};
  testutil::outputPipe out_;
  std::unique_ptr<relayContext> ctx_;
};

TEST_P(Dispatch, AnsweredOrDroppedWithoutForwarding) {
  struct row {
    std::string_view line;
    std::string_view want;  // the whole output, line feed included
  };
  const row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\\u003cb\",\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","id":{ "k" : [ 1 , 2.50 ] },"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":[1,2.50]},\"result\":{}}\n"},
      {R"({"JSONRPC":"2.0","ID":5,"METHOD":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
      {R"({"jsonrpc":"1.0","id":6,"method":"ping","params":[1]})",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", ""},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"a"}}})",
       ""},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", ""},
      {"[]",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid "
       "Request\"}}\n"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}},{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}]"
       "\n"},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", ""},
      {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    EXPECT_EQ(r.want, handle(r.line));
  }
  EXPECT_EQ(0u, desktop_.requestCount());
  // The initialize without an id stored nothing.
  EXPECT_EQ("2025-03-26", ctx_->negotiatedProtocolVersion());
  EXPECT_FALSE(ctx_->currentClientInfo().second);
}

TEST_P(Dispatch, ForwardedMessages) {
  constexpr std::string_view answer = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  struct row {
    std::string_view line;
    std::vector<std::string> bodies;  // what reaches the desktop endpoint
    bool answered;                    // whether the endpoint's reply is written
  };
  const row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
       {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})"},
       true},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","result":5})",
       {R"({"jsonrpc":"2.0","id":1,"method":"x","result":5})"},
       true},
      {R"({"id":7})", {R"({"id":7})"}, true},
      {R"({"jsonrpc":"2.0", "id":7,  "method":"tools/call"})",
       {R"({"jsonrpc":"2.0", "id":7,  "method":"tools/call"})"},
       true},
      {R"({"jsonrpc":"2.0","id":9,"method":5})", {R"({"jsonrpc":"2.0","id":9,"method":5})"}, true},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"},
       false},
      {"42", {"42"}, false},
      {R"("text")", {R"("text")"}, false},
      {"true", {"true"}, false},
      {"null", {"null"}, false},
      {"[1,2,3]", {"1", "2", "3"}, false},
      {R"([[{"jsonrpc":"2.0","id":1,"method":"ping"}]])",
       {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    std::size_t before = desktop_.requestCount();
    EXPECT_EQ(r.answered ? std::string(answer) + "\n" : std::string(), handle(r.line));
    std::vector<recordedRequest> all = desktop_.requests();
    std::vector<std::string> bodies;
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ("POST", all[i].method);
      EXPECT_EQ("/mcp", all[i].target);
      bodies.push_back(all[i].body);
    }
    EXPECT_EQ(r.bodies, bodies);
  }
}

TEST_P(Dispatch, DesktopNotRunning) {
  useDesktop(nothingListens());
  struct row {
    std::string_view line;
    std::string want;
  };
  const row rows[] = {
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"x"}})",
       std::string(notRunningToolError) + "\n"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       std::string(notRunningError) + "\n"},
      {R"({"jsonrpc":"2.0","id":9,"method":5})", std::string(notRunningError) + "\n"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", ""},
      {R"([{"jsonrpc":"2.0","id":9,"method":"tools/call"},{"jsonrpc":"2.0","id":9,"method":"ping"}])",
       "[" + std::string(notRunningToolError) + R"(,{"jsonrpc":"2.0","id":9,"result":{}}])" + "\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    EXPECT_EQ(r.want, handle(r.line));
  }
}

TEST_P(Dispatch, UnavailableToolResponse) {
  EXPECT_EQ(notRunningToolError, marshalResponse(toUnavailableToolResponse("9")).value_or(""));
}

TEST_P(Dispatch, EmptyAnswer) {
  answerWith([](const recordedRequest&) {
    return reply::http(202, "application/json", R"({"ignored":true})");
  });
  EXPECT_EQ(
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32603,\"message\":\"Empty response from "
      "Quzel MCP server\"}}\n",
      handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})"));
  EXPECT_EQ("", handle(R"({"jsonrpc":"2.0","method":"notifications/progress"})"));
  EXPECT_EQ(2u, desktop_.requestCount());
}

TEST_P(Dispatch, EveryReplyIsOneLine) {
  struct row {
    std::string_view name;
    reply answer;
    std::string want;
  };
  const row rows[] = {
      // Without a line break the reply is handed on byte for byte.
      {"spaced",
       reply::http(200, "application/json", R"({"jsonrpc":"2.0", "id":7, "result":{"t":"a<b"}})"),
       R"({"jsonrpc":"2.0", "id":7, "result":{"t":"a<b"}})"},
      {"pretty-printed",
       reply::http(200, "application/json",
                   "{\n  \"jsonrpc\": \"2.0\",\r\n  \"id\": 7,\n  \"result\": {\"text\": \"a < "
                   "b\\n\"}\n}\n"),
       R"({"jsonrpc":"2.0","id":7,"result":{"text":"a < b\n"}})"},
      {"ends in a line feed",
       reply::http(200, "application/json", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"),
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"error body pretty-printed",
       reply::http(400, "application/json",
                   "{\"jsonrpc\":\"2.0\",\n\"id\":7,\n\"error\":{\"code\":1,\"message\":\"m\"}}"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})"},
      {"event data over two lines",
       reply::http(
           200, "text/event-stream",
           "event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":7,\"result\":{}}\n\n"),
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    answerWith([&](const recordedRequest&) { return r.answer; });
    EXPECT_EQ(r.want + "\n", handle(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})"));
  }
}

TEST_P(Dispatch, BatchRepliesAreCompactedIntoOneLine) {
  answerWith([](const recordedRequest& r) {
    if (r.body.find("\"id\":7") != std::string::npos) {
      return reply::http(200, "application/json",
                         "{\"jsonrpc\":\"2.0\", \"id\":7,\n \"result\":{\"t\":\"a<b\"}}");
    }
    return reply::http(404, "", "");
  });
  EXPECT_EQ(
      "[{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"t\":\"a\\u003cb\"}},"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}},"
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32603,\"message\":\"HTTP 404\"}}]\n",
      handle(
          R"([{"jsonrpc":"2.0","id":7,"method":"x"},{"jsonrpc":"2.0","id":8,"method":"ping"},{"jsonrpc":"2.0","id":"x","method":"y"}])"));
}

TEST_P(Dispatch, BatchMembersAreForwardedOneAtATimeInOrder) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  answerWith([&](const recordedRequest&) {
    int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --inFlight;
    return reply::http(200, "application/json", R"({"jsonrpc":"2.0","id":0,"result":{}})");
  });
  EXPECT_EQ("", handle(R"([{"method":"a"},{"method":"b"},{"method":"c"},{"method":"d"}])"));
  EXPECT_EQ((std::vector<std::string>{R"({"method":"a"})", R"({"method":"b"})", R"({"method":"c"})",
                                      R"({"method":"d"})"}),
            forwardedBodies());
  EXPECT_EQ(1, most.load());
}

TEST_P(Dispatch, InitializeAndToolsListAreAnsweredLocally) {
  answerWith([](const recordedRequest& r) {
    if (r.method == "GET") {
      return reply::http(200, "application/json", R"({"tools":[{"name":"t"}],"instructions":"i"})");
    }
    return reply::http(500, "", "");
  });
  EXPECT_EQ(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{\"tools\":{}},"
      "\"serverInfo\":{\"name\":\"quzel-desktop\",\"version\":\"" +
          std::string(cliVersion()) + "\"},\"instructions\":\"i\"}}\n",
      handle(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"a"}}})"));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\"}]}}\n",
            handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"c"}})"));
  EXPECT_EQ("2025-06-18", ctx_->negotiatedProtocolVersion());
  EXPECT_TRUE(ctx_->currentClientInfo().second);
  ASSERT_EQ(1u, desktop_.requestCount());
  EXPECT_EQ("GET", desktop_.requests()[0].method);
}

// The lines whose handling may wait on its thread (for the tool
// configuration), which the reading loop hands to a task: the requests
// answered from the configuration, and batches. Everything else it handles
// itself, forwarding included.
TEST_P(Dispatch, WhichLinesMayWait) {
  if (!GetParam()) GTEST_SKIP() << "the reading loop's path only";
  struct row {
    std::string_view line;
    bool mayWait;
  };
  const row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","result":5})", false},
      {R"({"jsonrpc":"2.0","id":9,"method":5})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", true},
      {R"({"jsonrpc":"2.0","method":"initialize"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
      {R"({"id":7})", false},
      {"42", false},
      {"[]", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call"}])", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    const inboundMessage m(json::validString(testutil::validJSON(r.line)));
    EXPECT_EQ(r.mayWait, mayWait(m));
  }
}

// Forwards started without waiting are all in flight at once: the desktop
// answers none of them before it has seen every one, which would never
// happen were each to wait for its answer before the next could start.
TEST_P(Dispatch, ForwardsStartedWithoutWaitingAreInFlightTogether) {
  if (!GetParam()) GTEST_SKIP() << "the reading loop's path only";
  constexpr int count = 40;
  std::mutex mu;
  std::condition_variable arrived;
  int seen = 0;
  answerWith([&](const recordedRequest& r) {
    std::unique_lock lock(mu);
    ++seen;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, 10s, [&] { return seen >= count; });
    std::string id = r.body.substr(r.body.find("\"id\":") + 5);
    id = id.substr(0, id.find(','));
    return reply::http(200, "application/json",
                       R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"all":)" +
                           (all ? "true" : "false") + "}}");
  });
  std::atomic<int> finished{0};
  std::binary_semaphore allFinished{0};
  for (int i = 0; i < count; ++i) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                       R"(,"method":"tools/call","params":{"name":"echo"}})";
    auto m = std::make_unique<inboundMessage>(json::validString(testutil::validJSON(line)));
    ASSERT_FALSE(mayWait(*m));
    handleJSONRPCMessage(*ctx_, std::move(m), [&] {
      if (++finished == count) allFinished.release();
    });
  }
  allFinished.acquire();
  const std::string out = out_.drained();
  for (int i = 0; i < count; ++i) {
    std::string want =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"all":true}})" + "\n";
    EXPECT_NE(std::string::npos, out.find(want)) << want;
  }
  EXPECT_EQ(static_cast<std::size_t>(count),
            static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(Paths, Dispatch, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("WithoutWaiting") : std::string("Waiting");
});

}  // namespace
}  // namespace quzel::relay

namespace quzel::relay {
namespace {

// A cancellation of a call in flight is logged with the call's id; one that
// names no call in flight is dropped unlogged.
TEST(DispatchLog, Cancellation) {
  http::globalInit();
  const std::string path = testing::TempDir() + "dispatch-diag-" + std::to_string(::getpid());
  std::remove(path.c_str());
  scriptedServer desktop([](const recordedRequest&) { return reply::http(202, "", ""); });
  testutil::outputPipe out;
  relaySettings s;
  s.sessionID = "00000000-0000-4000-8000-000000000000";
  s.desktopBase = desktop.baseURL();
  s.quzelOrigin = nothingListens("127.0.0.2");
  s.outFd = out.writeEnd();
  s.log = path;
  relayContext ctx(std::move(s));
  std::shared_ptr<callState> inFlight = ctx.calls().add("\"a b\"");
  // Handles a line and returns once its handling has ended.
  auto handle = [&](std::string_view line) {
    tasks::oneShot<bool> finished;
    handleJSONRPCMessage(
        ctx, std::make_unique<inboundMessage>(json::validString(testutil::validJSON(line))),
        [&] { finished.give(true); });
    finished.take();
  };
  handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nobody"}})");
  handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a b"}})");
  EXPECT_TRUE(inFlight->cancelled);

  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(lines[0].ends_with(" cancel id=\"a\\x20b\"")) << lines[0];
  // The cancellation goes on to the desktop of the handshake era.
  EXPECT_NE(std::string::npos, lines[1].find(" request method=notifications/cancelled status=202 "))
      << lines[1];
  std::remove(path.c_str());
}

// A line tested and read in one pass reads as one tested first: short lines
// (held inside the string itself) and long ones, batches, and the era's
// envelope in params._meta.
TEST(InboundMessage, TakenAsTestedFirst) {
  const std::string longText(100000, 'x');
  const std::string lines[] = {
      R"({"id":1})",
      "5",
      R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
          longText + R"("}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"info"}}})",
      R"( [{"jsonrpc":"2.0","id":1,"method":"ping"}] )",
      R"({"result":{},"ID":3,"Params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})",
  };
  const auto envelopeOf = [](const inboundMessage& m) {
    const jsonRPCEnvelope& e = m.env;
    return std::vector<rawJSON>{
        e.JSONRPC,           e.Method,          e.ID,           e.Params, e.Result, e.Error,
        m.meta.capabilities, m.meta.clientInfo, m.meta.logLevel};
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    const inboundMessage want(json::validString(testutil::validJSON(line)));
    std::string bytes = line;
    std::unique_ptr<inboundMessage> got = inboundMessage::takeIfValid(std::move(bytes));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(line, got->text().text());
    EXPECT_EQ(want.batch, got->batch);
    EXPECT_EQ(want.method, got->method);
    EXPECT_EQ(want.meta.modern, got->meta.modern);
    EXPECT_EQ(want.meta.version, got->meta.version);
    EXPECT_EQ(envelopeOf(want), envelopeOf(*got));
    // The views point into the message's own bytes.
    const std::string_view text = got->text().text();
    if (got->env.ID) {
      EXPECT_GE(got->env.ID->data(), text.data());
      EXPECT_LE(got->env.ID->data() + got->env.ID->size(), text.data() + text.size());
    }
  }
}

TEST(InboundMessage, InvalidLineIsLeftAsItWas) {
  for (std::string_view line : {"{\"id\":1", "", "{\"id\":1} {}", "[1,]"}) {
    SCOPED_TRACE(line);
    std::string bytes(line);
    EXPECT_EQ(nullptr, inboundMessage::takeIfValid(std::move(bytes)));
    EXPECT_EQ(line, bytes);
  }
}

}  // namespace
}  // namespace quzel::relay
