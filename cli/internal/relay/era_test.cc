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
  const std::string discover = discoverReply("\"p-1\"", config);
  EXPECT_TRUE(discover.starts_with(
      R"({"jsonrpc":"2.0","id":"p-1","result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"Use echo.","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quzel-desktop","version":")"))
      << discover;
  const std::string tools = toolsListReply("3", config);
  EXPECT_TRUE(tools.starts_with(
      R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","tools":[{"name":"echo"}],"ttlMs":0,"cacheScope":"private","_meta":)"))
      << tools;
}

}  // namespace
}  // namespace quzel::relay::era
