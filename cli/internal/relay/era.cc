/*
 * Translates JSON-RPC messages between two protocol eras by finding members as byte offsets and
 * pasting new text over them, so that bytes outside an edit stay as they were; only the identity
 * edit in `withClientInfo` re-encodes a message. On the way out, the envelope read by
 * `readMetaEnvelope` is checked by `envelopeError` and decides in `toDesktop` which edit and which
 * header values a message gets. On the way back, `forClient` either stamps the reply or turns it
 * into an error. `probeVerdict` judges the desktop's era from the answer to `probeBody`, and
 * `refusedForItsEra` tells from a later refusal that this era was wrong. The functions share no
 * state, so the caller carries the era and the envelope from one call to the next.
 */
#include "relay/era.h"

#include <algorithm>
#include <array>
#include <new>

namespace quzel::relay::era {
namespace {

// One member of an object, as offsets into the object's bytes: where its
// name's quotation mark stands, and its value.
struct span {
  std::string name;  // decoded
  // Offsets count from the first byte of the object that was scanned, not of the message around
  // it. The value is the half-open range from `valueStart` to `valueEnd`, and `start` to
  // `valueEnd` covers name, colon and value together, which lets a whole member be copied in one
  // piece.
  std::size_t start = 0;
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
};

// The members of `object` (one valid JSON object, no white space around it)
// in document order. Between two members stand only white space and a
// comma, so each name begins at the first quotation mark after the value
// before it.
std::vector<span> membersOf(std::string_view object) {
  // For {"a":1,"b":2} the first member gets start 1, value 5 to 6. The search for the next name
  // resumes at 6, skips the comma and finds the quotation mark at 7.
  std::vector<span> out;
  json::objectReader reader(object);
  std::string name;
  std::string_view value;
  std::size_t cursor = 1;
  while (reader.next(name, value)) {
    span s;
    s.start = object.find('"', cursor);
    // The subtraction works because the reader hands out each value as a view into `object`
    // itself. A view into any other buffer would make the offset meaningless.
    s.valueStart = static_cast<std::size_t>(value.data() - object.data());
    s.valueEnd = s.valueStart + value.size();
    s.name = std::move(name);
    // Resuming after the value keeps quotation marks inside it from being taken for the start of
    // the next name.
    cursor = s.valueEnd;
    out.push_back(std::move(s));
  }
  return out;
}

// The last member named exactly `name`.
const span* lastNamed(const std::vector<span>& members, std::string_view name) {
  // The scan runs to the end so that of repeated names the last one wins. The pointer leads into
  // `members`, so the vector must outlive it and must not grow meanwhile. Null means that no
  // member has the name.
  const span* found = nullptr;
  for (const span& m : members) {
    if (m.name == name) found = &m;
  }
  return found;
}

// The emptiness test comes first so that `kindOf` is asked only about text that has a first byte.
bool isObject(std::string_view value) {
  return !value.empty() && json::kindOf(value) == json::kind::object;
}

std::string_view valueOf(std::string_view object, const span& m) {
  return object.substr(m.valueStart, m.valueEnd - m.valueStart);
}

// `object` with `text` (one or more members, without commas around) put
// first.
std::string withFirstMembers(std::string_view object, std::string_view text) {
  // Both arguments are pasted unchecked: `object` must begin with its brace and `text` must not be
  // empty. Putting "a":1 into {} gives {"a":1}, and into {"b":2} gives {"a":1,"b":2}.
  std::string out;
  out.reserve(object.size() + text.size() + 1);
  out += '{';
  out.append(text);
  // An object without members may still hold white space, as in { }, so the closing brace is
  // looked for after trimming. A comma there would leave invalid JSON.
  std::string_view rest = json::trimWhitespace(object.substr(1));
  if (rest.front() != '}') out += ',';
  out.append(object.substr(1));
  return out;
}

// Replaces the half-open range `from` to `to` of `whole`. It needs from <= to <= whole.size(),
// since the size reserved is computed by unsigned subtraction.
std::string spliced(std::string_view whole, std::size_t from, std::size_t to,
                    std::string_view replacement) {
  std::string out;
  out.reserve(whole.size() - (to - from) + replacement.size());
  out.append(whole.substr(0, from));
  out.append(replacement);
  out.append(whole.substr(to));
  return out;
}

// Names are escaped here but values go in as they are, so each value must already be JSON. An
// empty list gives empty text, which callers use to decide whether a comma is needed.
std::string membersText(const std::vector<member>& add) {
  std::string out;
  for (const member& m : add) {
    if (!out.empty()) out += ',';
    json::appendString(out, m.name);
    out += ':';
    out += m.value;
  }
  return out;
}

std::string idText(rawJSON id) {
  // A reply has to carry an id even when the request's id is absent or unreadable, and JSON-RPC
  // uses null for that. Checking validity first keeps broken bytes out of the reply.
  if (!id || !json::isValid(*id)) return "null";
  std::string out;
  json::appendCompact(out, *id);
  return out;
}

std::string serverInfoMeta(const serverInfo& server) {
  std::string out = "{\"io.modelcontextprotocol/serverInfo\":{\"name\":";
  json::appendString(out, server.Name);
  out += ",\"version\":";
  json::appendString(out, server.Version);
  out += "}}";
  return out;
}

// `result` is pasted raw and must be one complete JSON value.
std::string resultReply(rawJSON id, std::string_view result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += idText(id);
  out += ",\"result\":";
  out += result;
  out += '}';
  return out;
}

// Whether `text` holds "input_required", looked for by its underscore: text
// seldom holds one, so a long reply is passed over at the pace of a search
// for one byte rather than stopping at every "i".
bool mentionsInputRequired(std::string_view text) {
  constexpr std::string_view word = "input_required";
  constexpr std::size_t underscore = word.find('_');
  // The underscore stands at index 5 of the word, so an earlier one cannot belong to a match.
  // Starting the search at 5 also keeps `at - underscore` from wrapping below zero.
  for (std::size_t at = text.find('_', underscore); at != std::string_view::npos;
       at = text.find('_', at + 1)) {
    if (text.substr(at - underscore, word.size()) == word) return true;
  }
  return false;
}

// The match is on the exact method name. Only results of these methods are given `ttlMs` and
// `cacheScope` by `stampForModernClient`.
bool isCacheable(std::string_view method) {
  static constexpr std::array<std::string_view, 6> cacheable = {
      "server/discover",          "tools/list",    "prompts/list", "resources/list",
      "resources/templates/list", "resources/read"};
  return std::find(cacheable.begin(), cacheable.end(), method) != cacheable.end();
}

// The envelope problem of one key, as the error reply states it.
std::string envelopeProblem(rawJSON id, std::string_view key, std::string_view problem) {
  std::string message = "Invalid _meta envelope for protocol revision ";
  message += modernVersion;
  message += ": ";
  message += key;
  message += ": ";
  message += problem;
  std::string data = "{\"envelope\":{\"key\":";
  json::appendString(data, key);
  data += ",\"problem\":";
  json::appendString(data, problem);
  data += "}}";
  return errorReply(id, invalidParamsCode, message, data);
}

bool isText(rawJSON value) { return value && json::kindOf(*value) == json::kind::string; }

// An identity must name itself and its version.
bool soundClientInfo(std::string_view value) {
  if (!isObject(value)) return false;
  // Each flag follows the last member of its name, so {"name":"x","name":1,"version":"1"} is
  // refused. Other members are ignored, and an empty string still counts as a name or version.
  bool name = false, version = false;
  json::objectReader reader(value);
  std::string key;
  std::string_view v;
  while (reader.next(key, v)) {
    if (key == "name") name = json::kindOf(v) == json::kind::string;
    if (key == "version") version = json::kindOf(v) == json::kind::string;
  }
  return name && version;
}

bool knownLogLevel(std::string_view value) {
  static constexpr std::array<std::string_view, 8> levels = {
      "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  // The text is decoded before the comparison, so a level written with JSON escapes is still
  // recognised. Case matters: "Info" is not a level.
  std::string level;
  if (json::kindOf(value) != json::kind::string || !json::readText(value, level)) return false;
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// Decides whether a header could carry the text unchanged. Blanks at either end would be lost
// because HTTP strips them around a field value, and an empty value would be hard to tell from
// none. A tab inside the text is allowed.
bool needsBase64(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') {
    return true;
  }
  for (char c : s) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass for control
    // characters or slip past the upper bound, so the comparison is made on the unsigned value.
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b > 0x7e) return true;
  }
  // Plain text that already looks like the encoded form is encoded too. Otherwise a receiver would
  // decode it and end up with a different name.
  return s.starts_with("=?base64?") && s.ends_with("?=");
}

std::string base64(std::string_view s) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, which are cut into four groups of six: "Man" becomes TWFu. The loop
  // leaves zero, one or two bytes, and the branches below pad those to four characters: "M" gives
  // TQ== and "Ma" gives TWE=.
  for (; i + 3 <= s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i + 1 == s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// Params are trimmed before the scan, since `membersOf` expects the object's brace as the first
// byte. If `_meta` is repeated, the last one is read, the same one that `withMetaEdited` would
// edit.
envelope readEnvelope(rawJSON params) {
  if (!params) return {};
  const std::string_view p = json::trimWhitespace(*params);
  if (!isObject(p)) return {};
  const std::vector<span> members = membersOf(p);
  const span* meta = lastNamed(members, "_meta");
  if (meta == nullptr) return {};
  return readMetaEnvelope(valueOf(p, *meta));
}

envelope readMetaEnvelope(rawJSON meta) {
  envelope e;
  if (!meta || !isObject(*meta)) return e;
  const std::string_view m = *meta;
  for (const span& s : membersOf(m)) {
    std::string_view value = valueOf(m, s);
    if (s.name == protocolVersionKey) {
      e.modern = true;
      // Clearing first matters when the key is repeated: after "2026-07-28" followed by 5, the
      // version must be empty rather than the earlier text. `envelopeError` reads an empty version
      // as a malformed key.
      e.version.clear();
      if (json::kindOf(value) == json::kind::string) json::readText(value, e.version);
    } else if (s.name == clientCapabilitiesKey) {
      e.capabilities = value;
    } else if (s.name == clientInfoKey) {
      e.clientInfo = value;
    } else if (s.name == logLevelKey) {
      e.logLevel = value;
    }
  }
  return e;
}

// Checks run in a fixed order and the first problem is the one reported. The version comes before
// the rest because the other keys are judged by the rules of `modernVersion`. Capabilities are
// required, while client info and log level are checked only when present.
std::optional<std::string> envelopeError(rawJSON id, const envelope& e) {
  if (!e.modern) return std::nullopt;
  if (e.version.empty()) return envelopeProblem(id, protocolVersionKey, "must be a string");
  if (e.version != modernVersion) {
    std::string data = "{\"supported\":[\"";
    data += modernVersion;
    data += "\"],\"requested\":";
    json::appendString(data, e.version);
    data += '}';
    return errorReply(id, unsupportedVersionCode, "Unsupported protocol version", data);
  }
  if (!e.capabilities) return envelopeProblem(id, clientCapabilitiesKey, "missing");
  if (!isObject(*e.capabilities)) {
    return envelopeProblem(id, clientCapabilitiesKey, "must be an object");
  }
  if (e.clientInfo && !soundClientInfo(*e.clientInfo)) {
    return envelopeProblem(id, clientInfoKey, "must be an object with a name and a version");
  }
  if (e.logLevel && !knownLogLevel(*e.logLevel)) {
    return envelopeProblem(id, logLevelKey, "must be a logging level");
  }
  return std::nullopt;
}

bool removedMethod(std::string_view method) {
  return method == "ping" || method == "logging/setLevel" || method == "initialize" ||
         method == "resources/subscribe" || method == "resources/unsubscribe" ||
         method.starts_with("tasks/");
}

bool removedNotification(std::string_view method) {
  return method == "notifications/initialized" || method == "notifications/roots/list_changed" ||
         method == "notifications/elicitation/complete";
}

// `message` is escaped, but `data` is pasted as it stands and must be valid JSON. An absent `data`
// leaves the member out altogether.
std::string errorReply(rawJSON id, std::int64_t code, std::string_view message,
                       std::optional<std::string_view> data) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += idText(id);
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::appendString(out, message);
  if (data) {
    out += ",\"data\":";
    out += *data;
  }
  out += "}}";
  return out;
}

std::string discoverReply(rawJSON id, const config::resolvedConfig& config,
                          const serverInfo& server) {
  std::string result = "{\"resultType\":\"complete\",\"supportedVersions\":[\"";
  result += modernVersion;
  result += "\"],\"capabilities\":{\"tools\":{}}";
  // Instructions are optional in the result, so an empty text leaves the member out instead of
  // sending "".
  if (!config.instructions().empty()) {
    result += ",\"instructions\":";
    json::appendString(result, config.instructions());
  }
  result += ",\"ttlMs\":0,\"cacheScope\":\"private\",\"_meta\":";
  result += serverInfoMeta(server);
  result += '}';
  return resultReply(id, result);
}

std::string toolsListReply(rawJSON id, const config::resolvedConfig& config,
                           const serverInfo& server) {
  std::string result = "{\"resultType\":\"complete\",\"tools\":";
  // The configured tools go in as raw JSON, so `config.tools()` has to be a complete array.
  result += config.tools();
  result += ",\"ttlMs\":0,\"cacheScope\":\"private\",\"_meta\":";
  result += serverInfoMeta(server);
  result += '}';
  return resultReply(id, result);
}

// Works from the inside out: a new `_meta` is built, spliced into params, and the new params are
// spliced into the message. Each set of offsets belongs to one level only, so an inner offset must
// not be used on the outer text. White space around the message is dropped. With an empty `add`,
// missing levels are not created, because removing from nothing changes nothing.
std::optional<std::string> withMetaEdited(std::string_view message,
                                          const std::vector<std::string_view>& remove,
                                          const std::vector<member>& add) {
  message = json::trimWhitespace(message);
  if (!isObject(message)) return std::nullopt;
  const std::vector<span> top = membersOf(message);
  const span* params = lastNamed(top, "params");
  if (params == nullptr) {
    if (add.empty()) return std::nullopt;
    std::string text = "\"params\":{\"_meta\":{" + membersText(add) + "}}";
    return withFirstMembers(message, text);
  }
  std::string_view p = valueOf(message, *params);
  if (!isObject(p)) return std::nullopt;
  const std::vector<span> inParams = membersOf(p);
  const span* meta = lastNamed(inParams, "_meta");
  std::string newParams;
  if (meta == nullptr || !isObject(valueOf(p, *meta))) {
    if (add.empty()) return std::nullopt;
    const std::string metaText = "{" + membersText(add) + "}";
    if (meta == nullptr) {
      newParams = withFirstMembers(p, "\"_meta\":" + metaText);
    } else {
      // A `_meta` that is no object, such as null, has no members worth keeping, so its value is
      // replaced as a whole. Adding a second `_meta` beside it would leave a duplicate name.
      newParams = spliced(p, meta->valueStart, meta->valueEnd, metaText);
    }
  } else {
    std::string_view m = valueOf(p, *meta);
    std::string kept;
    bool changed = !add.empty();
    for (const span& s : membersOf(m)) {
      auto named = [&](std::string_view n) { return n == s.name; };
      // A member that is about to be added is dropped here as well, so the new value replaces
      // every old one instead of standing next to it. Removing "a" from {"a":1,"b":2} while adding
      // "c" as 3 gives {"b":2,"c":3}.
      bool drop =
          std::any_of(remove.begin(), remove.end(), named) ||
          std::any_of(add.begin(), add.end(), [&](const member& a) { return a.name == s.name; });
      if (drop) {
        changed = true;
        continue;
      }
      if (!kept.empty()) kept += ',';
      kept.append(m.substr(s.start, s.valueEnd - s.start));
    }
    // Reached when nothing is added and no member matched `remove`. The absent result tells the
    // caller to use the message's own bytes.
    if (!changed) return std::nullopt;
    std::string added = membersText(add);
    std::string metaText = "{" + kept;
    if (!kept.empty() && !added.empty()) metaText += ',';
    metaText += added;
    metaText += '}';
    newParams = spliced(p, meta->valueStart, meta->valueEnd, metaText);
  }
  return spliced(message, params->valueStart, params->valueEnd, newParams);
}

std::string stampForModernClient(std::string reply, std::string_view method) {
  std::string_view r = json::trimWhitespace(reply);
  // Offsets from `membersOf` hold only for valid JSON, so a reply that fails the check goes back
  // untouched.
  if (!isObject(r) || !json::isValid(r)) return reply;
  const std::vector<span> top = membersOf(r);
  if (const span* result = lastNamed(top, "result")) {
    std::string_view value = valueOf(r, *result);
    if (!isObject(value)) return reply;
    const std::vector<span> inResult = membersOf(value);
    std::string added;
    if (lastNamed(inResult, "resultType") == nullptr) added = "\"resultType\":\"complete\"";
    if (isCacheable(method)) {
      const span* type = lastNamed(inResult, "resultType");
      // The raw value is compared with its quotation marks. A request for more input is an interim
      // step, so it gets no cache hints. A missing type counts as complete.
      const bool interim = type != nullptr && valueOf(value, *type) == "\"input_required\"";
      if (!interim && lastNamed(inResult, "ttlMs") == nullptr) {
        added += added.empty() ? "" : ",";
        added += "\"ttlMs\":0";
      }
      if (!interim && lastNamed(inResult, "cacheScope") == nullptr) {
        added += added.empty() ? "" : ",";
        added += "\"cacheScope\":\"private\"";
      }
    }
    if (added.empty()) return reply;
    // Member offsets count from the trimmed text while the splice works on `reply`, so the leading
    // white space is added back: with two leading blanks, `at` is 2.
    const std::size_t at = static_cast<std::size_t>(r.data() - reply.data());
    return spliced(reply, at + result->valueStart, at + result->valueEnd,
                   withFirstMembers(value, added));
  }
  if (const span* error = lastNamed(top, "error")) {
    std::string_view value = valueOf(r, *error);
    if (!isObject(value)) return reply;
    const std::vector<span> inError = membersOf(value);
    const span* code = lastNamed(inError, "code");
    double n = 0;
    // Reading the code as a number lets other spellings match too, such as -32002.0. A code that
    // is missing or not a number leaves the reply alone.
    if (code == nullptr || !json::readDouble(valueOf(value, *code), n) || n != -32002) {
      return reply;
    }
    // `code` was located inside the error object, so its offsets need both the leading white space
    // and the error's own start. Only the digits of the code are replaced; message and data stay.
    const std::size_t at = static_cast<std::size_t>(r.data() - reply.data()) + error->valueStart;
    return spliced(reply, at + code->valueStart, at + code->valueEnd, "-32602");
  }
  return reply;
}

std::optional<std::string> inputRequiredAsError(std::string_view reply, rawJSON id) {
  std::string_view r = json::trimWhitespace(reply);
  // The word search is only a cheap filter, since the word may also stand in ordinary text. The
  // members are then examined to see whether it really is the result's type.
  if (!isObject(r) || !mentionsInputRequired(reply)) return std::nullopt;
  const std::vector<span> top = membersOf(r);
  const span* result = lastNamed(top, "result");
  if (result == nullptr || !isObject(valueOf(r, *result))) return std::nullopt;
  std::string_view value = valueOf(r, *result);
  const std::vector<span> inResult = membersOf(value);
  const span* type = lastNamed(inResult, "resultType");
  if (type == nullptr || valueOf(value, *type) != "\"input_required\"") return std::nullopt;
  return errorReply(id, internalErrorCode,
                    "The desktop application asked for more input, which this client's "
                    "protocol version cannot carry");
}

std::optional<std::string> mcpNameHeader(std::string_view method, rawJSON params) {
  std::string_view key;
  if (method == "tools/call" || method == "prompts/get") {
    key = "name";
  } else if (method == "resources/read") {
    key = "uri";
  } else {
    return std::nullopt;
  }
  if (!params) return std::nullopt;
  std::string_view p = json::trimWhitespace(*params);
  if (!isObject(p)) return std::nullopt;
  const std::vector<span> members = membersOf(p);
  const span* m = lastNamed(members, key);
  std::string text;
  if (m == nullptr || !isText(valueOf(p, *m)) || !json::readText(valueOf(p, *m), text)) {
    return std::nullopt;
  }
  // A plain name goes out as it is, while the single letter "é" (bytes C3 A9) becomes
  // =?base64?w6k=?=.
  if (!needsBase64(text)) return text;
  return "=?base64?" + base64(text) + "?=";
}

namespace {

bool is2xx(int status) { return status >= 200 && status <= 299; }

// What an error body says, as far as telling eras goes.
struct errorFacts {
  bool isError = false;  // a JSON-RPC error object
  std::int64_t code = 0;
  bool answersNoRequest = false;  // its id is null or missing
  bool aboutEnvelope = false;     // its data has "envelope", or its message names it
};

errorFacts errorOf(std::string_view body) {
  errorFacts out;
  jsonRPCEnvelope env;
  // The qualified name picks the reader of whole JSON-RPC messages. Unqualified, it would find
  // this namespace's `readEnvelope`, which reads params. A body that cannot be read, or has no
  // error, leaves `isError` false.
  if (!relay::readEnvelope(body, env) || !env.Error) return out;
  const std::string_view error = json::trimWhitespace(*env.Error);
  if (json::kindOf(error) != json::kind::object) return out;
  out.isError = true;
  out.answersNoRequest = !env.ID || isJSONNull(env.ID);
  json::objectReader reader(error);
  std::string name;
  std::string_view value;
  double code = 0;
  while (reader.next(name, value)) {
    if (name == "code") {
      // If no numeric code is found, `code` stays 0, which matches none of the codes tested in
      // `refusedForItsEra`.
      json::readDouble(value, code);
    } else if (name == "message") {
      std::string message;
      if (json::kindOf(value) == json::kind::string && json::readText(value, message) &&
          message.find("_meta envelope") != std::string::npos) {
        out.aboutEnvelope = true;
      }
    } else if (name == "data" && json::kindOf(json::trimWhitespace(value)) == json::kind::object) {
      json::objectReader data(json::trimWhitespace(value));
      std::string key;
      std::string_view ignored;
      while (data.next(key, ignored)) {
        if (key == "envelope") out.aboutEnvelope = true;
      }
    }
  }
  out.code = static_cast<std::int64_t>(code);
  return out;
}

// The error a handshake-era server's transport gives a request it refuses
// unread (a protocol version it does not know, no session): "Bad Request".
constexpr std::int64_t kTransportRefusalCode = -32000;
// The revision's error for headers that disagree with the body.
constexpr std::int64_t kHeaderMismatchCode = -32020;

// The message as edited, or absent for the message as it came.
std::optional<std::string> edited(json::validText message,
                                  const std::vector<std::string_view>& remove,
                                  const std::vector<member>& add) {
  return withMetaEdited(message.text(), remove, add);
}

}  // namespace

identityResult withClientInfo(json::validText message,
                              const std::optional<std::string>& clientInfo) {
  // A default `identityResult` means that the message goes out unchanged, so this path does no
  // work and allocates nothing.
  if (!clientInfo) return {};
  try {
    identityResult r;
    // The identity is placed as written bytes so that it keeps its own
    // member order (name, title, version) while everything around it is
    // sorted.
    switch (json::appendWithMetaMember(r.bytes, message, clientInfoKey, *clientInfo)) {
      case json::reencoded::written:
        r.outcome = identityOutcome::outcomeSendBytes;
        return r;
      case json::reencoded::unchanged:
        return {};
      case json::reencoded::failed:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  return {identityOutcome::outcomeCannotHandle, {}};
}

// A `body` left absent means that the original bytes are sent, which is also what happens when
// `edited` finds nothing to change. Any era other than `modern`, `unknown` included, takes the
// handshake path.
desktopForm toDesktop(json::validText message, std::string_view method, rawJSON id, rawJSON params,
                      const envelope& meta, const desktopView& desktop) {
  desktopForm form;
  if (desktop.era == desktopEra::modern) {
    // The revision has no notifications from client to server.
    if (!id) {
      form.what = desktopForm::verdict::nothing;
      return form;
    }
    if (meta.modern) {
      form.version = meta.version;
    } else {
      std::vector<member> add = {
          {protocolVersionKey, "\"" + std::string(modernVersion) + "\""},
          {clientCapabilitiesKey, "{}"},
      };
      if (desktop.clientInfo) add.push_back({clientInfoKey, *desktop.clientInfo});
      form.body = edited(message, {}, add);
      form.version = modernVersion;
    }
    form.name = mcpNameHeader(method, params);
    return form;
  }
  form.session = true;
  if (meta.modern) {
    // A message of the revision keeps its own identity.
    form.body = edited(message, {protocolVersionKey, clientCapabilitiesKey, logLevelKey}, {});
    form.version = legacyDesktopVersion;
    return form;
  }
  identityResult identity = withClientInfo(message, desktop.clientInfo);
  if (identity.outcome == identityOutcome::outcomeCannotHandle) {
    form.what = desktopForm::verdict::cannotSend;
    return form;
  }
  if (identity.outcome == identityOutcome::outcomeSendBytes) form.body = std::move(identity.bytes);
  form.version = desktop.negotiatedVersion;
  return form;
}

// `method` matters only for a modern client, where it decides on cache hints, and `id` only for
// the error sent to a handshake-era client. That error carries the given `id`, not the one in the
// reply.
std::string forClient(std::string reply, bool modernClient, std::string_view method, rawJSON id) {
  if (modernClient) return stampForModernClient(std::move(reply), method);
  if (std::optional<std::string> refused = inputRequiredAsError(reply, id)) return *refused;
  return reply;
}

bool relaysNotification(std::string_view method, const envelope& client) {
  if (method == "notifications/progress") return true;
  if (method != "notifications/message") return false;
  return !client.modern || client.logLevel.has_value();
}

bool refusedForItsEra(desktopEra spoken, int status, std::string_view body) {
  if (status != 400) return false;
  const errorFacts e = errorOf(body);
  if (spoken == desktopEra::handshake) {
    // Code -32602 is also the ordinary answer to bad arguments, so it counts only when the error
    // speaks of the envelope. The other two codes are enough by themselves.
    return e.isError && (e.code == unsupportedVersionCode || e.code == kHeaderMismatchCode ||
                         (e.code == invalidParamsCode && e.aboutEnvelope));
  }
  // A -32000 error that names a request id was given by a desktop that had read the request, so it
  // does not point to the other era. A 400 with a plain text body does.
  return !e.isError || (e.code == kTransportRefusalCode && e.answersNoRequest);
}

std::string probeBody() {
  // The constants are joined without escaping, which works because none of them holds a quotation
  // mark, a backslash or a control character.
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":\"quzel-desktop-probe\",\"method\":\"";
  body += probeMethod;
  body += "\",\"params\":{\"_meta\":{\"";
  body += protocolVersionKey;
  body += "\":\"";
  body += modernVersion;
  body += "\",\"";
  body += clientCapabilitiesKey;
  body += "\":{}}}}";
  return body;
}

desktopEra probeVerdict(bool failed, int status, std::string_view body) {
  if (failed) return desktopEra::unknown;
  // The body is searched as text and not parsed, so the revision counts wherever it appears. The
  // second search, for a quoted member name, narrows this to answers that list versions.
  const bool listsRevision = body.find(modernVersion) != std::string_view::npos;
  if (is2xx(status)) {
    return listsRevision && body.find("\"supportedVersions\"") != std::string_view::npos
               ? desktopEra::modern
               : desktopEra::handshake;
  }
  if (status == 400 || status == 404 || status == 405) {
    // An error lists its versions under "supported", in the shape `envelopeError` writes. The
    // closing quotation mark in the search keeps it from matching "supportedVersions".
    return listsRevision && body.find("\"supported\"") != std::string_view::npos
               ? desktopEra::modern
               : desktopEra::handshake;
  }
  // Other statuses, such as 401 or 500, say nothing about the protocol, so no era is concluded
  // from them.
  return desktopEra::unknown;
}

}  // namespace quzel::relay::era
