#include "relay/handshake.h"

#include <gtest/gtest.h>

#include <memory>

#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"

namespace quzel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::initializeReply;
using testutil::nothingListens;
using testutil::reply;
using testutil::scriptedServer;

std::unique_ptr<relayContext> newContext(std::string desktopBase, std::string origin) {
  http::globalInit();
  relaySettings s;
  s.sessionID = "00000000-0000-4000-8000-000000000000";
  s.desktopBase = std::move(desktopBase);
  s.quzelOrigin = std::move(origin);
  s.outFd = -1;  // the handshake writes nothing itself
  return std::make_unique<relayContext>(std::move(s));
}

reply document(std::string_view body) { return reply::http(200, "application/json", body); }

TEST(Handshake, VersionNegotiation) {
  struct row {
    std::optional<std::string_view> params;
    std::string_view want;
  };
  const row rows[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2024-10-07"})", "2024-10-07"},
      {R"({"PROTOCOLVERSION":"2024-10-07"})", "2024-10-07"},
      {R"({"protocolVersion":"2026-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-11-25"},
      {R"({"protocolVersion":" 2025-06-18"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({"protocolVersion":null})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {"null", "2025-11-25"},
      {"[]", "2025-11-25"},
      {R"("2025-06-18")", "2025-11-25"},
      {std::nullopt, "2025-11-25"},
  };
  scriptedServer desktop(
      [](const auto&) { return document(R"({"tools":[],"instructions":"From the desktop."})"); });
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.params.value_or("(absent)")));
    auto ctx = newContext(desktop.baseURL(), nothingListens("127.0.0.2"));
    EXPECT_EQ(initializeReply("1", r.want, R"("From the desktop.")"),
              answerInitialize(*ctx, "1", r.params));
    EXPECT_EQ(r.want, ctx->negotiatedProtocolVersion());
  }
}

TEST(Handshake, ClientIdentityIsStored) {
  scriptedServer desktop([](const auto&) { return document(R"({"tools":[],"instructions":""})"); });
  auto ctx = newContext(desktop.baseURL(), nothingListens("127.0.0.2"));
  auto identity = [&] {
    auto [info, known] = ctx->currentClientInfo();
    return std::make_tuple(known, info.Name, info.Title, info.Version);
  };

  answerInitialize(*ctx, "1", R"({"clientInfo":{"name":" agent ","title":"T","version":"0.9"}})");
  EXPECT_EQ(std::make_tuple(true, std::string("agent"), std::string("T"), std::string("0.9")),
            identity());
  // A name of white space only changes nothing.
  answerInitialize(*ctx, "2", R"({"clientInfo":{"name":"  ","title":"X","version":"2"}})");
  EXPECT_EQ(std::make_tuple(true, std::string("agent"), std::string("T"), std::string("0.9")),
            identity());
  // A new name replaces the title, here with an empty one.
  answerInitialize(*ctx, "3", R"({"clientInfo":{"name":"my-agent","version":"1.0"}})");
  EXPECT_EQ(std::make_tuple(true, std::string("my-agent"), std::string(), std::string("1.0")),
            identity());
  // A member of the wrong type does not keep the others from being read.
  answerInitialize(*ctx, "4",
                   R"({"protocolVersion":5,"clientInfo":{"name":"other","version":"3"}})");
  EXPECT_EQ(std::make_tuple(true, std::string("other"), std::string(), std::string("3")),
            identity());
  EXPECT_EQ("2025-11-25", ctx->negotiatedProtocolVersion());
}

TEST(Handshake, IdentityReachesTheDesktopConfigurationRequest) {
  scriptedServer desktop(
      [](const auto&) { return document(R"({"tools":[],"instructions":"x"})"); });
  auto ctx = newContext(desktop.baseURL(), nothingListens("127.0.0.2"));
  answerInitialize(
      *ctx, "1",
      R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"demo agent","version":"1.2"}})");
  ASSERT_EQ(1u, desktop.requestCount());
  EXPECT_EQ(
      "/mcp/desktop/config.json?io.modelcontextprotocol%2FclientInfo="
      "%7B%22name%22%3A%22demo+agent%22%2C%22version%22%3A%221.2%22%7D",
      desktop.requests()[0].target);
}

TEST(Handshake, FallbackWhenNoSourceAnswers) {
  auto ctx = newContext(nothingListens(), nothingListens("127.0.0.2"));
  EXPECT_EQ(initializeReply(R"("abc")", "2025-06-18",
                            "\"" + std::string(testutil::kFallbackInstructions) + "\""),
            answerInitialize(*ctx, R"("abc")", R"({"protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})", answerToolsList(*ctx, "7"));
}

TEST(Handshake, DevelopmentFallback) {
  auto ctx = newContext(nothingListens(), nothingListens("localhost"));
  EXPECT_EQ(initializeReply("1", "2025-11-25",
                            R"("Quzel MCP tools were unable to be discovered.\n\nYou MUST tell )"
                            R"(the user that Quzel MCP tools could not be discovered, and to do )"
                            R"(the following:\n\n1. Run Quzel first via `bun run devd`\n2. )"
                            R"(Restart your agent harness\n3. Try again\n")"),
            answerInitialize(*ctx, "1", std::nullopt));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", answerToolsList(*ctx, "1"));
}

TEST(Handshake, OriginServesWhenTheDesktopDoesNot) {
  scriptedServer origin([](const auto&) {
    return document(R"({"tools":[{"name":"o"}],"instructions":"From the origin."})");
  });
  auto ctx = newContext(nothingListens(), origin.baseURL());
  EXPECT_EQ(initializeReply("1", "2025-11-25", R"("From the origin.")"),
            answerInitialize(*ctx, "1", "{}"));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"o"}]}})",
            answerToolsList(*ctx, "2"));
  EXPECT_EQ(1u, origin.requestCount());
}

TEST(Handshake, EmptyInstructionsAreWritten) {
  scriptedServer desktop([](const auto&) { return document(R"({"tools":[],"instructions":""})"); });
  auto ctx = newContext(desktop.baseURL(), nothingListens("127.0.0.2"));
  EXPECT_EQ(initializeReply("7", "2025-11-25", R"("")"), answerInitialize(*ctx, "7", "{}"));
}

TEST(Handshake, ToolsAreCompactedAndEscaped) {
  scriptedServer desktop([](const auto&) {
    return document(
        "{\"tools\": [ {\"name\" : \"a<b>&c\",\n  \"n\": 1.50} ,\r\n 2 ], \"instructions\": "
        "\"x\"}");
  });
  auto ctx = newContext(desktop.baseURL(), nothingListens("127.0.0.2"));
  // tools/list before any initialize is answered normally.
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":"abc","result":{"tools":[{"name":"a\u003cb\u003e\u0026c","n":1.50},2]}})",
      answerToolsList(*ctx, R"("abc")"));
  // initialize right after shares the cached resolution.
  answerInitialize(*ctx, "1", "{}");
  EXPECT_EQ(1u, desktop.requestCount());
}

TEST(Handshake, NegotiateProtocolVersion) {
  EXPECT_EQ("2024-11-05", negotiateProtocolVersion("2024-11-05"));
  EXPECT_EQ("2025-11-25", negotiateProtocolVersion("2025-06-19"));
  EXPECT_EQ("2025-11-25", negotiateProtocolVersion("2025-06-18\n"));
}

}  // namespace
}  // namespace quzel::relay
