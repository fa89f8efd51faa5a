/*
 * Pins the exact text and edge-case answers of the JSON-RPC record functions by comparing them
 * with literals. Writing is tested by passing built responses through one marshalling helper and
 * comparing whole strings, so member order, spacing and escaping all count. Reading goes the other
 * way: small messages are read into an envelope, whose raw fields are then compared byte for byte.
 * The readers that take valid text are held to the results of the one that takes any text. Larger
 * case lists are tables run in a loop, with a trace that names the failing row.
 */
#include "relay/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version/version.h"

namespace quzel::relay {
namespace {

// A failed write is recorded without ending the test; the fallback text then makes the caller's
// comparison fail as well, instead of an empty optional being read.
std::string marshal(const jsonRPCResponse& r) {
  std::optional<std::string> out = marshalResponse(r);
  EXPECT_TRUE(out.has_value());
  return out.value_or("<failed>");
}

TEST(MarshalResponse, BuildersWriteExactBytes) {
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"result":{}})",
            marshal(toResultResponse("1", emptyResult{})));
  // An absent id is still written, as null, so an error for a message whose id could not be read
  // keeps its "id" member.
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
            marshal(toErrorResponse(std::nullopt, invalidRequestCode, "Invalid Request")));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
            marshal(toErrorResponse(std::nullopt, parseErrorCode, "Parse error")));
}

// Ids are written back compacted, with <, > and & escaped inside strings.
TEST(MarshalResponse, IdsAreCompactedAndEscaped) {
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":"\u003ca\u0026b\u003e","result":{}})",
            marshal(toResultResponse(R"("<a&b>")", emptyResult{})));
  // Compacting drops the white space between tokens but leaves number spelling alone: 2.50 does
  // not become 2.5.
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":{"k":[1,2.50]},"result":{}})",
            marshal(toResultResponse(R"({ "k" : [ 1 , 2.50 ] })", emptyResult{})));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":null,"result":{}})",
            marshal(toResultResponse("null", emptyResult{})));
}

// Raw text enters a response in two places, the id and the tool array. Broken JSON in either must
// make the whole write fail rather than produce a damaged line.
TEST(MarshalResponse, InvalidRawValueFailsTheWrite) {
  EXPECT_FALSE(marshalResponse(toResultResponse("{", emptyResult{})).has_value());
  EXPECT_FALSE(marshalResponse(toResultResponse("1", toolsListResult{"[1,"})).has_value());
}

TEST(MarshalResponse, ResultFamily) {
  toolCallErrorResult tool{{textContent{"text", "boom"}}, true};
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"boom"}],"isError":true}})",
      marshal(toResultResponse("9", tool)));

  // The empty instructions string is still written as a member, unlike the empty title and version
  // of a client identity. The version constant is used on both sides, so a new version number
  // needs no change here.
  initializeResult init{"2025-06-18", {}, {"quzel-desktop", std::string(version::cli)}, ""};
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":"abc","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quzel-desktop","version":")" +
          std::string(version::cli) + R"("},"instructions":""}})",
      marshal(toResultResponse(R"("abc")", init)));

  // The tool array is handed over as raw JSON, yet gets the same compacting and escaping of < as
  // an id.
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a\u003cb"}]}})",
            marshal(toResultResponse("1", toolsListResult{"[ {\"name\" : \"a<b\"} ]"})));
}

TEST(MarshalResponse, ErrorMessagesFollowTheTextRules) {
  std::string message = "a\nb\tc\x01'd\xff";
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"a\nb\tc\u0001'd\ufffd"}})",
            marshal(toErrorResponse("1", internalErrorCode, message)));
}

TEST(EncodeClientInfo, LeavesOutEmptyTitleAndVersion) {
  EXPECT_EQ(R"({"name":"a"})", encodeClientInfo({"a", "", ""}));
  EXPECT_EQ(R"({"name":"a","title":"b","version":"c"})", encodeClientInfo({"a", "b", "c"}));
  EXPECT_EQ(R"({"name":"demo agent","version":"1.2"})",
            encodeClientInfo({"demo agent", "", "1.2"}));
}

TEST(IdsEqual, Table) {
  struct row {
    rawJSON a;
    rawJSON b;
    bool equal;
  };
  // Numbers compare by value, so 1, 1.0 and 10e-1 are one id. 9007199254740993 is 2^53 + 1, which
  // a double rounds to 2^53, hence equal to its neighbour. 1e400 is beyond the range of a double
  // and equals nothing, not even itself; the same goes for booleans, objects and arrays.
  const row rows[] = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"1", "10e-1", true},
      {"0", "-0", true},
      {R"("1")", "1", false},
      {"1", R"("1")", false},
      {R"("a")", R"("\u0061")", true},
      {std::nullopt, "null", true},
      {std::nullopt, std::nullopt, true},
      {"null", "0", false},
      {"0", std::nullopt, false},
      {"true", "true", false},
      {"{}", "{}", false},
      {"[]", "[]", false},
      {"9007199254740993", "9007199254740992", true},
      {"1e400", "1e400", false},
      {R"("x")", R"("y")", false},
      {"7", "8", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.a.value_or("<absent>")) + " vs " +
                 std::string(r.b.value_or("<absent>")));
    EXPECT_EQ(r.equal, idsEqual(r.a, r.b));
  }
}

TEST(IsJSONNull, OnlyAbsentOrExactNull) {
  EXPECT_TRUE(isJSONNull(std::nullopt));
  EXPECT_TRUE(isJSONNull("null"));
  // White space is not skipped here. Envelope fields are stored without the space around them, so
  // an exact comparison is enough for those.
  EXPECT_FALSE(isJSONNull(" null"));
  EXPECT_FALSE(isJSONNull("0"));
  EXPECT_FALSE(isJSONNull(""));
}

TEST(IsJSONRPCShaped, Table) {
  struct row {
    std::string_view body;
    bool shaped;
  };
  // The version must be a string: the number 2.0 does not count, while an escaped spelling does
  // because the string is decoded first. White space around the object is accepted, but anything
  // else after it rejects the whole body.
  const row rows[] = {
      {R"({"jsonrpc":"2.0","error":{}})", true},
      {R"({"JSONRPC":"2.0"})", true},
      {R"({"jsonrpc":"2\u002e0"})", true},
      {"  {\"jsonrpc\":\"2.0\"}\n", true},
      {R"({"jsonrpc":2.0})", false},
      {R"({"jsonrpc":null})", false},
      {R"({"jsonrpc":"1.0"})", false},
      {"[]", false},
      {"null", false},
      {"", false},
      {R"({"jsonrpc":"2.0"}x)", false},
      {R"({"jsonrpc":"2.0"} {})", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(r.shaped, isJSONRPCShaped(r.body));
  }
}

TEST(ReadEnvelope, MembersMatchWithCaseFoldingAndLastWins) {
  // Both "id" and "Id" fold to the same member, so the later value, 2, replaces 1.
  jsonRPCEnvelope env;
  EXPECT_TRUE(readEnvelope(R"({"id":1,"Id":2})", env));
  EXPECT_EQ("2", env.ID.value_or(""));

  // Starting from an empty envelope keeps the id of the message before from showing up in the
  // absence check below.
  env = {};
  EXPECT_TRUE(readEnvelope(R"({"method":"ping","extra":true})", env));
  EXPECT_EQ("ping", env.methodName());
  EXPECT_FALSE(env.ID.has_value());

  env = {};
  EXPECT_TRUE(readEnvelope(R"({"JSONRPC":"2.0","ID":5,"METHOD":"ping"})", env));
  EXPECT_EQ("5", env.ID.value_or(""));
  EXPECT_EQ("ping", env.methodName());

  // The long s and the Kelvin sign fold to s and k.
  env = {};
  EXPECT_TRUE(readEnvelope("{\"param\xc5\xbf\":{ \"a\" : 1 }}", env));
  EXPECT_EQ(R"({ "a" : 1 })", env.Params.value_or(""));

  // Raw values keep their exact bytes without the white space around them.
  env = {};
  EXPECT_TRUE(readEnvelope("{\"id\" :  null , \"result\": [ 1 ]\n}", env));
  EXPECT_EQ("null", env.ID.value_or(""));
  EXPECT_EQ("[ 1 ]", env.Result.value_or(""));
}

TEST(ReadEnvelope, NonObjects) {
  // One envelope serves all five reads on purpose: the last check shows that none of them,
  // including the accepted null, filled a field.
  jsonRPCEnvelope env;
  EXPECT_FALSE(readEnvelope(R"("x")", env));
  EXPECT_TRUE(readEnvelope("null", env));
  EXPECT_FALSE(readEnvelope("[1]", env));
  EXPECT_FALSE(readEnvelope("42", env));
  EXPECT_FALSE(readEnvelope("{", env));
  EXPECT_FALSE(env.JSONRPC || env.Method || env.ID || env.Params || env.Result || env.Error);
}

// The readers of valid text, and the one that tests as it reads, read what
// the reader of any text reads.
TEST(ReadEnvelope, ValidTextReadersAgree) {
  const std::string_view messages[] = {
      R"({"id":1,"Id":2})",
      R"({"JSONRPC":"2.0","ID":5,"METHOD":"ping","params":{"_meta":{}}})",
      "{\"param\xc5\xbf\":{ \"a\" : 1 }, \"result\" : [ {\"id\":3} ] }",
      R"({"error":{"code":1,"id":9},"x":{"method":"no"}})",
      "null",
      R"(["x"])",
      "42",
  };
  // Comparing these vectors compares presence and bytes of every field, so an absent member and a
  // literal null stay different.
  const auto fields = [](const jsonRPCEnvelope& e) {
    return std::vector<rawJSON>{e.JSONRPC, e.Method, e.ID, e.Params, e.Result, e.Error};
  };
  for (std::string_view m : messages) {
    SCOPED_TRACE(m);
    jsonRPCEnvelope want;
    const bool read = readEnvelope(m, want);
    jsonRPCEnvelope valid;
    // The result of validation is dereferenced unchecked, so every message in the table must be
    // valid JSON.
    EXPECT_EQ(read, readEnvelope(*json::validate(m), valid));
    jsonRPCEnvelope tested;
    const std::optional<json::validText> t = readEnvelopeIfValid(m, tested);
    // For the array and the number the plain reader returns false, but this one still gives the
    // text: its result tells validity, not whether an envelope was found.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(m, t->text());
    EXPECT_EQ(fields(want), fields(valid));
    EXPECT_EQ(fields(want), fields(tested));
  }
  jsonRPCEnvelope env;
  EXPECT_FALSE(readEnvelopeIfValid(R"({"id":1)", env).has_value());
}

// The "_meta" read with the envelope is that of the params that counts.
TEST(ReadEnvelope, ParamsMeta) {
  struct row {
    std::string_view message;
    rawJSON meta;
  };
  // With a repeated "_meta" the last value is given, inner spaces included. Unlike "params", the
  // name "_meta" is matched by exact case, so "_META" is not found.
  const row rows[] = {
      {R"({"params":{"a":1,"_meta":{"k":"v"}}})", R"({"k":"v"})"},
      {R"({"params":{"_meta":1,"_meta":{ "b" : 2 }}})", R"({ "b" : 2 })"},
      {R"({"params":{"_meta":5}})", "5"},
      {R"({"PARAMS":{"_meta":{}}})", "{}"},
      // Only the last params counts, and only its own "_meta".
      {R"({"params":{"_meta":{}},"Params":{"x":1}})", std::nullopt},
      {R"({"x":{"_meta":{}},"params":{"y":1}})", std::nullopt},
      {R"({"params":{"a":{"_meta":{}}}})", std::nullopt},
      {R"({"params":[{"_meta":{}}]})", std::nullopt},
      {R"({"params":{"_META":{}}})", std::nullopt},
      {R"({"params":5})", std::nullopt},
      {R"({"id":1})", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    jsonRPCEnvelope env;
    // The placeholder shows that the reader itself clears the output when there is no "_meta"; a
    // reader that left it untouched would fail the rows expecting absence.
    rawJSON meta = "unset";
    ASSERT_TRUE(readEnvelope(*json::validate(r.message), env, &meta));
    EXPECT_EQ(r.meta, meta);
    rawJSON tested = "unset";
    ASSERT_TRUE(readEnvelopeIfValid(r.message, env, &tested).has_value());
    EXPECT_EQ(r.meta, tested);
  }
}

TEST(ReadEnvelope, MethodName) {
  struct row {
    std::string_view message;
    std::string method;
  };
  const row rows[] = {
      {R"({"method":"tools/call"})", "tools/call"},
      {R"({"method":5})", ""},
      {R"({"method":null})", ""},
      {R"({})", ""},
      {R"({"method":"a\u002fb"})", "a/b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    jsonRPCEnvelope env;
    readEnvelope(r.message, env);
    EXPECT_EQ(r.method, env.methodName());
  }
}

TEST(ReadInitializeParams, WrongTypesStayEmptyOthersAreTaken) {
  initializeParams p;
  // False reports the mismatch in protocolVersion, but does not mean that nothing was read: the
  // client's name and version are filled all the same.
  EXPECT_FALSE(readInitializeParams(
      R"({"protocolVersion":5,"clientInfo":{"name":"my-agent","version":"1.0"}})", p));
  EXPECT_EQ("", p.ProtocolVersion);
  EXPECT_EQ("my-agent", p.ClientInfo.Name);
  EXPECT_EQ("1.0", p.ClientInfo.Version);

  // A later object overwrites only the fields it names.
  p = {};
  // Both spellings fold to one member and the objects merge: the second sets the name to b, and
  // the title t from the first survives.
  EXPECT_TRUE(readInitializeParams(
      R"({"clientInfo":{"name":"a","title":"t"},"CLIENTINFO":{"name":"b"}})", p));
  EXPECT_EQ("b", p.ClientInfo.Name);
  EXPECT_EQ("t", p.ClientInfo.Title);

  p = {};
  EXPECT_TRUE(readInitializeParams("null", p));
  EXPECT_FALSE(readInitializeParams("[]", p));
  // A null member counts as no value rather than a wrong type, so the read succeeds and the
  // strings stay empty; a string in place of the clientInfo object is a mismatch.
  EXPECT_TRUE(readInitializeParams(R"({"protocolVersion":null,"clientInfo":null})", p));
  EXPECT_EQ("", p.ProtocolVersion);
  EXPECT_FALSE(readInitializeParams(R"({"clientInfo":"x"})", p));
}

}  // namespace
}  // namespace quzel::relay
