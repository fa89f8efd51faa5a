// The event-stream parse and pick against a reference written straight from
// their rules, and the streaming reader, fed the body in pieces cut where the
// input says, against the whole-body functions.
//
// Input: one byte choosing the request id, two bytes placing two cuts, one
// byte of options, then the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference_event_stream.h"
#include "reference_json.h"
#include "relay/event_stream.h"

namespace {

using quzel::fuzz::check;
namespace ref = quzel::fuzz;
using quzel::relay::rawJSON;

// Request ids, absent first: equal and unequal spellings of the ids that the
// seed streams carry.
const std::optional<std::string_view> kIDs[] = {
    std::nullopt, "null",        "7",    "7.0", "70e-1", "\"7\"", "-0", "0",
    "\"a\"",      "\"\\u0061\"", "true", "[7]", "1e400", "1",     "{}",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::optional<std::string_view> id = kIDs[data[0] % std::size(kIDs)];
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t cutA = body.size() * data[1] / 255;
  const std::size_t cutB = cutA + (body.size() - cutA) * data[2] / 255;
  const bool byteByByte = (data[3] & 1) != 0 && body.size() <= 512;
  const rawJSON requestID = id ? rawJSON(*id) : std::nullopt;

  const std::vector<std::string> messages = quzel::relay::parseSSEJSONRPCMessages(body);
  check(messages == ref::referenceParse(body), "parseSSEJSONRPCMessages");
  const std::optional<std::string> picked = quzel::relay::pickJSONRPCResponse(messages, requestID);
  check(picked == ref::referencePick(messages, id), "pickJSONRPCResponse");

  quzel::relay::eventStreamReader reader(requestID);
  bool found = false;
  auto feed = [&](std::string_view piece) {
    const bool now = reader.feed(piece);
    check(!found || now, "the reader forgot its answer");
    found = now;
  };
  if (byteByByte) {
    for (char c : body) feed(std::string_view(&c, 1));
  } else {
    feed(body.substr(0, cutA));
    feed(std::string_view());
    feed(body.substr(cutA, cutB - cutA));
    feed(body.substr(cutB));
  }
  check(found == (found && reader.picked().has_value()), "found without a message");
  check(reader.finish() == picked.has_value(), "eventStreamReader verdict");
  check(reader.picked() == picked, "eventStreamReader pick");
  return 0;
}
