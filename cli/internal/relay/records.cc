#include "relay/records.h"

#include "json/json.h"

namespace quzel::relay {
namespace {

// Fills the raw fields of an envelope member by member. Returns false when
// `message` is not an object or null (nothing is filled then).
bool readObject(std::string_view message, auto&& member) {
  if (!json::isValid(message)) return false;
  std::string_view value = json::trimWhitespace(message);
  switch (json::kindOf(value)) {
    case json::kind::null:
      return true;
    case json::kind::object:
      break;
    default:
      return false;
  }
  json::objectReader reader(value);
  std::string name;
  std::string_view raw;
  bool ok = true;
  while (reader.next(name, raw)) {
    if (!member(name, raw)) ok = false;
  }
  return ok;
}

// A text field: a string or null fits; any other value is a mismatch that
// leaves the field as it was.
bool readTextField(std::string_view raw, std::string& field) { return json::readText(raw, field); }

// Nested record: null leaves it as it was, an object fills the fields it
// names, anything else is a mismatch.
bool readClientInfo(std::string_view raw, mcpClientInfo& info) {
  return readObject(raw, [&](const std::string& name, std::string_view value) {
    if (json::nameMatches(name, "name")) return readTextField(value, info.Name);
    if (json::nameMatches(name, "title")) return readTextField(value, info.Title);
    if (json::nameMatches(name, "version")) {
      return readTextField(value, info.Version);
    }
    return true;
  });
}

void appendMember(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

struct resultWriter {
  std::string& out;

  bool operator()(std::monostate) const { return true; }
  bool operator()(const emptyResult&) const {
    out += "{}";
    return true;
  }
  bool operator()(const initializeResult& r) const {
    out += "{\"protocolVersion\":";
    json::appendString(out, r.ProtocolVersion);
    appendMember(out, "capabilities");
    out += "{\"tools\":{}}";
    appendMember(out, "serverInfo");
    out += "{\"name\":";
    json::appendString(out, r.ServerInfo.Name);
    out += ",\"version\":";
    json::appendString(out, r.ServerInfo.Version);
    out += '}';
    appendMember(out, "instructions");
    json::appendString(out, r.Instructions);
    out += '}';
    return true;
  }
  bool operator()(const toolsListResult& r) const {
    out += "{\"tools\":";
    if (r.Tools.empty()) {
      out += "null";
    } else if (!json::appendCompact(out, r.Tools)) {
      return false;
    }
    out += '}';
    return true;
  }
  bool operator()(const toolCallErrorResult& r) const {
    out += "{\"content\":[";
    for (std::size_t i = 0; i < r.Content.size(); ++i) {
      if (i) out += ',';
      out += "{\"type\":";
      json::appendString(out, r.Content[i].Type);
      out += ",\"text\":";
      json::appendString(out, r.Content[i].Text);
      out += '}';
    }
    out += "],\"isError\":";
    out += r.IsError ? "true" : "false";
    out += '}';
    return true;
  }
};

// The field of `env` that the member `name` fills, or null. The six names differ even under case
// folding, so one folded comparison decides; a repeat of the same field overwrites it.
rawJSON* envelopeField(std::string_view name, jsonRPCEnvelope& env) {
  static constexpr std::pair<std::string_view, rawJSON jsonRPCEnvelope::*> fields[] = {
      {"jsonrpc", &jsonRPCEnvelope::JSONRPC}, {"method", &jsonRPCEnvelope::Method},
      {"id", &jsonRPCEnvelope::ID},           {"params", &jsonRPCEnvelope::Params},
      {"result", &jsonRPCEnvelope::Result},   {"error", &jsonRPCEnvelope::Error},
  };
  for (const auto& [field, member] : fields) {
    if (json::nameMatches(name, field)) return &(env.*member);
  }
  return nullptr;
}

// Fills `env` from the members `json::readMembers` tells. The members of a
// member's object come before that member: those of each "params" are seen,
// and the last "_meta" among them kept in `meta`, before it is known to be
// the params.
json::memberVisitor envelopeReader(jsonRPCEnvelope& env, rawJSON* paramsMeta, rawJSON& meta) {
  return [&env, paramsMeta, &meta](int depth, std::string_view name, std::string_view value) {
    if (depth == 2) {
      if (name == "_meta") meta = value;
      return;
    }
    if (rawJSON* field = envelopeField(name, env)) {
      *field = value;
      if (paramsMeta != nullptr && field == &env.Params) *paramsMeta = meta;
    }
    meta.reset();
  };
}

// Valid text that is an object or null, which an envelope is read from.
bool isObjectOrNull(std::string_view valid) {
  const json::kind k = json::kindOf(json::trimWhitespace(valid));
  return k == json::kind::object || k == json::kind::null;
}

}  // namespace

std::string jsonRPCEnvelope::methodName() const {
  std::string name;
  if (!Method || !json::readText(*Method, name)) return {};
  return name;
}

bool readEnvelope(std::string_view message, jsonRPCEnvelope& env) {
  return readObject(message, [&](const std::string& name, std::string_view value) {
    if (rawJSON* field = envelopeField(name, env)) *field = value;
    return true;
  });
}

bool readEnvelope(json::validText message, jsonRPCEnvelope& env, rawJSON* paramsMeta) {
  if (paramsMeta != nullptr) paramsMeta->reset();
  if (!isObjectOrNull(message.text())) return false;
  rawJSON meta;
  json::readMembers(message, envelopeReader(env, paramsMeta, meta));
  return true;
}

std::optional<json::validText> readEnvelopeIfValid(std::string_view message, jsonRPCEnvelope& env,
                                                   rawJSON* paramsMeta) {
  if (paramsMeta != nullptr) paramsMeta->reset();
  rawJSON meta;
  return json::readMembersIfValid(message, envelopeReader(env, paramsMeta, meta));
}

bool readInitializeParams(std::string_view params, initializeParams& out) {
  return readObject(params, [&](const std::string& name, std::string_view value) {
    if (json::nameMatches(name, "protocolVersion")) {
      return readTextField(value, out.ProtocolVersion);
    }
    if (json::nameMatches(name, "clientInfo")) {
      return readClientInfo(value, out.ClientInfo);
    }
    return true;
  });
}

std::string encodeClientInfo(const mcpClientInfo& info) {
  std::string out = "{\"name\":";
  json::appendString(out, info.Name);
  if (!info.Title.empty()) {
    out += ",\"title\":";
    json::appendString(out, info.Title);
  }
  if (!info.Version.empty()) {
    out += ",\"version\":";
    json::appendString(out, info.Version);
  }
  out += '}';
  return out;
}

jsonRPCResponse toResultResponse(rawJSON id, jsonRPCResult result) {
  return jsonRPCResponse{"2.0", id, std::move(result), std::nullopt};
}

jsonRPCResponse toErrorResponse(rawJSON id, std::int64_t code, std::string message) {
  return jsonRPCResponse{"2.0", id, std::monostate{}, jsonRPCError{code, std::move(message)}};
}

std::optional<std::string> marshalResponse(const jsonRPCResponse& r) {
  std::string out = "{\"jsonrpc\":";
  json::appendString(out, r.JSONRPC);
  out += ",\"id\":";
  if (!r.ID) {
    out += "null";
  } else if (!json::appendCompact(out, *r.ID)) {
    return std::nullopt;
  }
  if (!std::holds_alternative<std::monostate>(r.Result)) {
    out += ",\"result\":";
    if (!std::visit(resultWriter{out}, r.Result)) return std::nullopt;
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(r.Error->Code);
    out += ",\"message\":";
    json::appendString(out, r.Error->Message);
    out += '}';
  }
  out += '}';
  return out;
}

bool isJSONNull(rawJSON v) { return !v || *v == "null"; }

bool idsEqual(rawJSON a, rawJSON b) {
  if (isJSONNull(a) || isJSONNull(b)) return isJSONNull(a) && isJSONNull(b);
  std::string textA;
  if (json::readText(*a, textA)) {
    std::string textB;
    return json::readText(*b, textB) && textA == textB;
  }
  double numberA = 0;
  double numberB = 0;
  if (!json::readDouble(*a, numberA) || !json::readDouble(*b, numberB)) {
    return false;
  }
  return numberA == numberB;
}

bool isJSONRPCShaped(std::string_view body) {
  jsonRPCEnvelope env;
  if (!readEnvelope(body, env) || !env.JSONRPC) return false;
  std::string version;
  if (!json::readText(*env.JSONRPC, version)) return false;
  return version == "2.0";
}

}  // namespace quzel::relay
