// The JSON-RPC records that the relay reads and writes, their builders, and
// the tests on identifiers and bodies. Inside the relay module only; pure
// functions and values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace quzel::relay {

/// The exact bytes of one JSON value, kept unparsed; absent is distinct from
/// the bytes null. A view: the bytes belong to the message it was read from.
using rawJSON = std::optional<std::string_view>;

inline constexpr std::int64_t parseErrorCode = -32700;
inline constexpr std::int64_t invalidRequestCode = -32600;
inline constexpr std::int64_t internalErrorCode = -32603;

/// The view of any incoming message; each field absent when its member is
/// missing.
struct jsonRPCEnvelope {
  rawJSON JSONRPC;
  rawJSON Method;
  rawJSON ID;
  rawJSON Params;
  rawJSON Result;
  rawJSON Error;

  /// The "method" read as a JSON string; empty when absent, null or not a
  /// string.
  std::string methodName() const;
};

/// Reads `message` into `env` (case-folded member names, last occurrence
/// wins). False when `message` is not valid JSON or not an object or null;
/// an invalid message fills nothing.
bool readEnvelope(std::string_view message, jsonRPCEnvelope& env);

/// The same for a message known to be valid, read in one pass over its
/// bytes without testing them again. With `paramsMeta`, also gives the
/// value of the member "_meta" (that exact name, the last one) of the object
/// `env.Params` is: absent when there is none or params is no object.
bool readEnvelope(json::validText message, jsonRPCEnvelope& env, rawJSON* paramsMeta = nullptr);

/// Tests `message` and reads it as `readEnvelope` does in the same pass: the
/// message as valid text when it is valid JSON (`env` filled when it is an
/// object); absent otherwise, `env` then holding nothing to go by.
std::optional<json::validText> readEnvelopeIfValid(std::string_view message, jsonRPCEnvelope& env,
                                                   rawJSON* paramsMeta = nullptr);

struct mcpClientInfo {
  std::string Name;
  std::string Title;
  std::string Version;
};

/// {"name":...} with "title" and "version" only when not empty.
std::string encodeClientInfo(const mcpClientInfo& info);

struct initializeParams {
  std::string ProtocolVersion;
  mcpClientInfo ClientInfo;
};

/// Reads `params` into `out`; members of the wrong type stay as they were
/// while the others are still read. False on any mismatch or when `params`
/// is not an object or null.
bool readInitializeParams(std::string_view params, initializeParams& out);

struct jsonRPCError {
  std::int64_t Code = 0;
  std::string Message;
};

struct emptyResult {
  static constexpr bool isJSONRPCResult() { return true; }
};

struct serverCapabilities {};  // written as {"tools":{}}

struct serverInfo {
  std::string Name;
  std::string Version;
};

struct initializeResult {
  static constexpr bool isJSONRPCResult() { return true; }
  std::string ProtocolVersion;
  serverCapabilities Capabilities;
  serverInfo ServerInfo;
  std::string Instructions;
};

struct toolsListResult {
  static constexpr bool isJSONRPCResult() { return true; }
  std::string Tools;  // raw JSON: the tool array
};

struct textContent {
  std::string Type;
  std::string Text;
};

struct toolCallErrorResult {
  static constexpr bool isJSONRPCResult() { return true; }
  std::vector<textContent> Content;
  bool IsError = false;
};

/// The closed family of result bodies; monostate is "no result".
using jsonRPCResult = std::variant<std::monostate, emptyResult, initializeResult, toolsListResult,
                                   toolCallErrorResult>;

struct jsonRPCResponse {
  std::string JSONRPC;
  rawJSON ID;
  jsonRPCResult Result;
  std::optional<jsonRPCError> Error;
};

jsonRPCResponse toResultResponse(rawJSON id, jsonRPCResult result);
jsonRPCResponse toErrorResponse(rawJSON id, std::int64_t code, std::string message);

/// The compact JSON text of `r`; absent when a raw value inside it is not
/// valid JSON.
std::optional<std::string> marshalResponse(const jsonRPCResponse& r);

/// True when `v` is absent or exactly the bytes null.
bool isJSONNull(rawJSON v);

/// Whether two JSON-RPC ids denote the same id (nulls, decoded strings, or
/// numbers compared as doubles).
bool idsEqual(rawJSON a, rawJSON b);

/// Whether `body` is a JSON object (or null) whose "jsonrpc" is "2.0".
bool isJSONRPCShaped(std::string_view body);

}  // namespace quzel::relay
