#include "relay/era.h"

#include <gtest/gtest.h>

#include <memory>

namespace quzel::relay::era {
namespace {

constexpr std::string_view kEnvelope =
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})";

std::string request(std::string_view meta, std::string_view method = "tools/call") {
  return R"({"jsonrpc":"2.0","id":5,"method":")" + std::string(method) +
         R"(","params":{"name":"echo","_meta":{)" + std::string(meta) + "}}}";
}

std::optional<std::string> errorOf(std::string_view message) {
  jsonRPCEnvelope env;
  if (!relay::readEnvelope(message, env)) return std::nullopt;
  return envelopeError(env.ID, era::readEnvelope(env.Params));
}

// The envelope decides the era, and a modern request with a faulty one is
// answered with the revision's own error.
TEST(Era, EnvelopeChecks) {
  struct row {
    const char* name;
    std::string message;
    bool modern;
    std::string_view error;  // the start of the error reply, empty for none
  };
  const row rows[] = {
      {"handshake era", request(""), false, ""},
      {"sound", request(kEnvelope), true, ""},
      {"with identity and log level",
       request(
           std::string(kEnvelope) +
           R"(,"io.modelcontextprotocol/clientInfo":{"name":"a","version":"1"},"io.modelcontextprotocol/logLevel":"info")"),
       true, ""},
      {"no capabilities", request(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
       true,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/clientCapabilities: missing","data":{"envelope":{"key":"io.modelcontextprotocol/clientCapabilities","problem":"missing"}}}})"},
      {"capabilities not an object",
       request(
           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[])"),
       true, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
      {"version not a string",
       request(
           R"("io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{})"),
       true, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
      {"another version",
       request(
           R"("io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{})"),
       true,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2099-01-01"}}})"},
      {"identity without a version",
       request(std::string(kEnvelope) + R"(,"io.modelcontextprotocol/clientInfo":{"name":"a"})"),
       true, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
      {"unknown log level",
       request(std::string(kEnvelope) + R"(,"io.modelcontextprotocol/logLevel":"loud")"), true,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    jsonRPCEnvelope env;
    ASSERT_TRUE(relay::readEnvelope(r.message, env));
    EXPECT_EQ(r.modern, era::readEnvelope(env.Params).modern);
    const std::optional<std::string> error = errorOf(r.message);
    if (r.error.empty()) {
      EXPECT_EQ(std::nullopt, error);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->starts_with(r.error)) << *error;
    }
  }
}

// Edits of params._meta keep every other byte as it was.
TEST(Era, MetaEdits) {
  struct row {
    const char* name;
    std::string message;
    std::vector<std::string_view> remove;
    std::vector<member> add;
    std::optional<std::string> want;
  };
  const std::vector<std::string_view> claims = {protocolVersionKey, clientCapabilitiesKey,
                                                logLevelKey};
  const std::vector<member> envelope = {{protocolVersionKey, "\"2026-07-28\""},
                                        {clientCapabilitiesKey, "{}"}};
  const row rows[] = {
      {"claims taken out, the rest kept",
       R"({"id":1, "params" : {"_meta": {"io.modelcontextprotocol/protocolVersion":"2026-07-28", "progressToken": 7,"io.modelcontextprotocol/clientCapabilities":{}, "traceparent":"t"}, "name":"x"}})",
       claims,
       {},
       R"({"id":1, "params" : {"_meta": {"progressToken": 7,"traceparent":"t"}, "name":"x"}})"},
      {"nothing to take out", R"({"params":{"_meta":{"a":1}}})", claims, {}, std::nullopt},
      {"envelope into missing params",
       R"({"id":1,"method":"m"})",
       {},
       envelope,
       R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}},"id":1,"method":"m"})"},
      {"envelope into params without _meta",
       R"({"params":{"name":"x"}})",
       {},
       envelope,
       R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},"name":"x"}})"},
      {"envelope into empty params",
       R"({"params":{}})",
       {},
       envelope,
       R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"},
      {"_meta that is not an object is replaced",
       R"({"params":{"_meta":null}})",
       {},
       {{"k", "1"}},
       R"({"params":{"_meta":{"k":1}}})"},
      {"a member added replaces its namesake",
       R"({"params":{"_meta":{"k":0,"j":2}}})",
       {},
       {{"k", "1"}},
       R"({"params":{"_meta":{"j":2,"k":1}}})"},
      {"params not an object", R"({"params":[1]})", {}, envelope, std::nullopt},
      {"not an object", R"([1,2])", {}, envelope, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, withMetaEdited(r.message, r.remove, r.add));
  }
}

TEST(Era, RepliesStampedForModernClients) {
  struct row {
    const char* name;
    std::string reply;
    std::string_view method;
    std::string want;
  };
  const row rows[] = {
      {"result without a type", R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", "tools/call",
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","content":[]}})"},
      {"empty result", R"({"id":1,"result":{}})", "tools/call",
       R"({"id":1,"result":{"resultType":"complete"}})"},
      {"typed result kept",
       R"({"id":1,"result":{"resultType":"input_required","requestState":"s"}})", "tools/call",
       R"({"id":1,"result":{"resultType":"input_required","requestState":"s"}})"},
      {"cacheable result gets hints", R"({"id":1,"result":{"prompts":[]}})", "prompts/list",
       R"({"id":1,"result":{"resultType":"complete","ttlMs":0,"cacheScope":"private","prompts":[]}})"},
      {"hints kept when given",
       R"({"id":1,"result":{"resultType":"complete","ttlMs":5,"cacheScope":"public"}})",
       "resources/list",
       R"({"id":1,"result":{"resultType":"complete","ttlMs":5,"cacheScope":"public"}})"},
      {"-32002 becomes -32602", R"({"id":1,"error":{"code":-32002,"message":"gone"}})",
       "resources/read", R"({"id":1,"error":{"code":-32602,"message":"gone"}})"},
      {"other errors stay", R"({"id":1,"error":{"code":-32601,"message":"no"}})", "x",
       R"({"id":1,"error":{"code":-32601,"message":"no"}})"},
      {"not JSON stays", "oops", "x", "oops"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, stampForModernClient(r.reply, r.method));
  }
  EXPECT_TRUE(inputRequiredAsError(R"({"id":1,"result":{"resultType":"input_required"}})", "1")
                  .value_or("")
                  .starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"));
  EXPECT_EQ(std::nullopt,
            inputRequiredAsError(R"({"id":1,"result":{"text":"input_required"}})", "1"));
  // Underscores elsewhere, before and after the word, do not hide it.
  EXPECT_TRUE(inputRequiredAsError(
                  R"({"_":1,"id":1,"result":{"a_b":"_input_","resultType":"input_required"}})", "1")
                  .has_value());
  EXPECT_EQ(std::nullopt,
            inputRequiredAsError(R"({"id":1,"result":{"resultType":"input_requires"}})", "1"));
}

TEST(Era, McpNameHeader) {
  struct row {
    std::string_view method;
    std::string params;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {"tools/call", R"({"name":"echo"})", "echo"},
      {"prompts/get", R"({"name":"p q"})", "p q"},
      {"resources/read", R"({"uri":"file:///a"})", "file:///a"},
      {"tools/call", R"({"name":"caf\u00e9"})", "=?base64?Y2Fmw6k=?="},
      {"tools/call", R"({"name":" lead"})", "=?base64?IGxlYWQ=?="},
      {"tools/call", R"({"name":""})", R"(=?base64??=)"},
      {"tools/call", R"({"name":"=?base64?eA==?="})", "=?base64?PT9iYXNlNjQ/ZUE9PT89?="},
      {"tools/call", R"({"name":7})", std::nullopt},
      {"tools/list", R"({"name":"echo"})", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.params);
    EXPECT_EQ(r.want, mcpNameHeader(r.method, r.params));
  }
}

TEST(Era, LocalAnswers) {
  const config::resolvedConfig config(std::make_shared<const config::mcpConfig>(
      config::mcpConfig{R"([{"name":"echo"}])", "Use echo."}));
  const serverInfo server{"quzel-desktop", "1.2.3"};
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":"p-1","result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"Use echo.","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quzel-desktop","version":"1.2.3"}}}})",
      discoverReply("\"p-1\"", config, server));
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","tools":[{"name":"echo"}],"ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quzel-desktop","version":"1.2.3"}}}})",
      toolsListReply("3", config, server));
}

// What a client's message becomes for each era of desktop, from the
// message and what is known of the desktop and the agent alone.
TEST(Era, ToDesktop) {
  using verdict = desktopForm::verdict;
  const std::string who = R"({"name":"agent","version":"3"})";
  struct row {
    const char* name;
    std::string message;
    desktopEra era;
    std::optional<std::string> clientInfo;
    verdict what;
    std::optional<std::string> body;  // absent: the message as it came
    std::string version;
    bool session;
    std::optional<std::string> mcpName;
  };
  const std::string modernCall =
      request(std::string(kEnvelope) + R"(,"io.modelcontextprotocol/logLevel":"info")");
  const row rows[] = {
      {"handshake message, handshake desktop, no identity",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
       desktopEra::handshake, std::nullopt, verdict::send, std::nullopt, "2025-06-18", true,
       std::nullopt},
      {"handshake message, handshake desktop: the identity re-encoded in",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","a":1.50}})",
       desktopEra::handshake, who, verdict::send,
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"agent","version":"3"}},"a":1.5,"name":"echo"}})",
       "2025-06-18", true, std::nullopt},
      {"modern message, handshake desktop: the envelope taken out, bytes kept", modernCall,
       desktopEra::handshake, who, verdict::send,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","_meta":{}}})",
       "2025-11-25", true, std::nullopt},
      {"modern message, modern desktop: as it came", modernCall, desktopEra::modern, who,
       verdict::send, std::nullopt, "2026-07-28", false, "echo"},
      {"handshake request, modern desktop: an envelope made for it",
       R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"file:///a"}})",
       desktopEra::modern, who, verdict::send,
       R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"agent","version":"3"}},"uri":"file:///a"}})",
       "2026-07-28", false, "file:///a"},
      {"notification, modern desktop: nothing goes",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       desktopEra::modern, who, verdict::nothing, std::nullopt, "", false, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    jsonRPCEnvelope env;
    ASSERT_TRUE(relay::readEnvelope(r.message, env));
    const std::optional<json::validText> bytes = json::validate(r.message);
    ASSERT_TRUE(bytes);
    desktopView desktop;
    desktop.era = r.era;
    desktop.negotiatedVersion = "2025-06-18";
    desktop.clientInfo = r.clientInfo;
    const desktopForm form =
        toDesktop(*bytes, env.methodName(), env.ID, env.Params, readEnvelope(env.Params), desktop);
    EXPECT_EQ(static_cast<int>(r.what), static_cast<int>(form.what));
    if (r.what != verdict::send) continue;
    EXPECT_EQ(r.body, form.body);
    EXPECT_EQ(r.version, form.version);
    EXPECT_EQ(r.session, form.session);
    EXPECT_EQ(r.mcpName, form.name);
  }
}

// The desktop's answers as each client gets them, and what they tell of the
// desktop's era.
TEST(Era, FromDesktop) {
  EXPECT_EQ(R"({"id":1,"result":{"resultType":"complete","x":1}})",
            forClient(R"({"id":1,"result":{"x":1}})", true, "tools/call", "1"));
  EXPECT_EQ(R"({"id":1,"result":{"x":1}})",
            forClient(R"({"id":1,"result":{"x":1}})", false, "tools/call", "1"));
  EXPECT_TRUE(
      forClient(R"({"id":1,"result":{"resultType":"input_required"}})", false, "tools/call", "1")
          .starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"));

  struct refusal {
    desktopEra spoken;
    int status;
    std::string body;
    bool otherEra;
  };
  const refusal refusals[] = {
      {desktopEra::handshake, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"v"}})", true},
      {desktopEra::handshake, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32020,"message":"v"}})", true},
      {desktopEra::handshake, 400,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"m","data":{"envelope":{}}}})",
       true},
      {desktopEra::handshake, 400,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad argument"}})", false},
      {desktopEra::handshake, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"s"}})", false},
      {desktopEra::handshake, 404,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"v"}})", false},
      {desktopEra::modern, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"s"}})", true},
      {desktopEra::modern, 400, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"s"}})",
       false},
      {desktopEra::modern, 400, "Bad Request", true},
      {desktopEra::modern, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"v"}})", false},
      {desktopEra::modern, 200, "{}", false},
  };

  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(r.otherEra, refusedForItsEra(r.spoken, r.status, r.body));
  }

  struct probe {
    bool failed;
    int status;
    std::string body;
    desktopEra era;
  };
  const probe probes[] = {
      {false, 200, R"({"result":{"supportedVersions":["2026-07-28"]}})", desktopEra::modern},
      {false, 200, R"({"result":{"supportedVersions":["2025-11-25"]}})", desktopEra::handshake},
      {false, 400, R"({"error":{"data":{"supported":["2026-07-28"]}}})", desktopEra::modern},
      {false, 404, "Not Found", desktopEra::handshake},
      {false, 405, "", desktopEra::handshake},
      {false, 500, R"({"result":{"supportedVersions":["2026-07-28"]}})", desktopEra::unknown},
      {true, 0, "", desktopEra::unknown},
  };
  for (const probe& p : probes) {
    SCOPED_TRACE(p.body);
    EXPECT_EQ(static_cast<int>(p.era), static_cast<int>(probeVerdict(p.failed, p.status, p.body)));
  }
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":"quzel-desktop-probe","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
      probeBody());
}

// Which of the desktop's notifications during a call reach the client.
TEST(Era, RelayedNotifications) {
  envelope handshake;
  envelope modern;
  modern.modern = true;
  envelope modernWithLog = modern;
  modernWithLog.logLevel = "\"info\"";
  EXPECT_TRUE(relaysNotification("notifications/progress", handshake));
  EXPECT_TRUE(relaysNotification("notifications/progress", modern));
  EXPECT_TRUE(relaysNotification("notifications/message", handshake));
  EXPECT_FALSE(relaysNotification("notifications/message", modern));
  EXPECT_TRUE(relaysNotification("notifications/message", modernWithLog));
  EXPECT_FALSE(relaysNotification("notifications/resources/updated", handshake));
}

}  // namespace
}  // namespace quzel::relay::era
