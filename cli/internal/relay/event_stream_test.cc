/*
 * Checks that a server-sent event body is split into its JSON messages and that the first message
 * answering a given request id is picked. One table of bodies with expected results drives two
 * checks: the parse of a whole body, and the incremental reader fed the same bytes in pieces, so
 * both must agree on each row. The remaining tests follow the reader through its states: when feed
 * turns true, what later input may change, who owns the id, and how notifications and a large
 * answer come through. A reader serves one stream, fed in order, then finished.
 */
#include "relay/event_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quzel::relay {
namespace {

struct streamCase {
  const char* name;
  // The raw bytes of the stream. Line ends and trailing blanks matter here, as several rows differ
  // in nothing else.
  std::string body;
  std::optional<std::string> id;  // the request id; absent for a notification
  // Expected messages in stream order, compared byte for byte: nothing is reformatted, so a stray
  // CR or trailing tab that survives parsing appears here too.
  std::vector<std::string> messages;
  std::optional<std::string> picked;
};

// The result views the string inside the case rather than copying it, so the case has to outlive
// its use. An absent id stays distinct from the text "null".
rawJSON idOf(const streamCase& c) { return c.id ? rawJSON(*c.id) : std::nullopt; }

const std::string kAnswer = R"({"jsonrpc":"2.0","id":7,"result":{}})";
// Carries no jsonrpc member, so the rows using it also show that an answer is recognised without
// one.
const std::string kShort = R"({"id":7,"result":1})";
const std::string kProgress =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";

// The rows pin down the line rules. Several data lines in an event join with a line feed, so "[1,"
// and "2]" give "[1,\n2]". A lone CR does not end a line: two events separated that way become one
// value that is not JSON and is dropped, while CR before CRLF loses just the CRLF and keeps the
// first CR. White space, Unicode included, is trimmed before the value but kept after it.
std::vector<streamCase> streamCases() {
  // The id rows compare values, not text: 7.0 answers 7, but the string "7" does not. A null id
  // answers an absent or null request id, yet a message without an id member answers neither. A
  // message with a method is never an answer, even under the same id.
  return {
      {"one event", "data: " + kAnswer + "\n\n", "7", {kAnswer}, kAnswer},
      {"CRLF line ends", "data: " + kAnswer + "\r\n\r\n", "7", {kAnswer}, kAnswer},
      {"no blank line after the last event", "data: " + kAnswer, "7", {kAnswer}, kAnswer},
      {"event field ignored", "event: message\ndata: " + kShort + "\n\n", "7", {kShort}, kShort},
      {"no blank after the colon", "data:" + kShort + "\n\n", "7", {kShort}, kShort},
      {"upper-case Data", "Data: " + kShort + "\n\n", "7", {}, std::nullopt},
      {"blank before data", " data: " + kShort + "\n\n", "7", {}, std::nullopt},
      {"data without colon", "data\ndata " + kShort + "\n\n", "7", {}, std::nullopt},
      {"data over two lines",
       "data: {\"id\":7,\ndata: \"result\":true}\n\n",
       "7",
       {"{\"id\":7,\n\"result\":true}"},
       "{\"id\":7,\n\"result\":true}"},
      {"fields and Unicode white space before the value",
       "event: message\nid: 3\ndata:\xE3\x80\x80 " + kShort + "\n\n",
       "7",
       {kShort},
       kShort},
      {"data over two lines after a field",
       "event: message\ndata: {\"id\":7,\ndata: \"result\":true}\n\n",
       "7",
       {"{\"id\":7,\n\"result\":true}"},
       "{\"id\":7,\n\"result\":true}"},
      {"first data value no object", "data: [1,\ndata: 2]\n\n", "7", {"[1,\n2]"}, std::nullopt},
      {"answer after a notification, each with fields",
       "event: message\ndata: " + kProgress + "\n\n\nevent: message\nid: 5\ndata: " + kShort +
           "\n\n",
       "7",
       {kProgress, kShort},
       kShort},
      {"only an empty data line", "data:\n\n", "7", {}, std::nullopt},
      {"two empty data lines", "data:\ndata:\n\n", "7", {}, std::nullopt},
      {"two events ending in lone CRs",
       "data: " + kShort + "\r\rdata: {\"id\":8,\"result\":1}\r\r",
       "7",
       {},
       std::nullopt},
      {"one event ending in lone CRs",
       "data: " + kShort + "\r\r",
       "7",
       {kShort + "\r\r"},
       kShort + "\r\r"},
      {"CR before CRLF", "data: " + kShort + "\r\r\n\r\n", "7", {kShort + "\r"}, kShort + "\r"},
      {"DONE, ping and a number",
       "data: [DONE]\n\ndata: ping\n\ndata: 42\n\n",
       "7",
       {"42"},
       std::nullopt},
      {"progress notification first",
       "data: " + kProgress + "\n\ndata: " + kAnswer + "\n\n",
       "7",
       {kProgress, kAnswer},
       kAnswer},
      {"request of the endpoint with the same id first",
       "data: {\"id\":7,\"method\":\"sampling/createMessage\"}\n\ndata: " + kShort + "\n\n",
       "7",
       {"{\"id\":7,\"method\":\"sampling/createMessage\"}", kShort},
       kShort},
      {"two responses, the first wins",
       "data: {\"id\":7,\"result\":\"first\"}\n\ndata: "
       "{\"id\":7,\"result\":\"second\"}\n\n",
       "7",
       {"{\"id\":7,\"result\":\"first\"}", "{\"id\":7,\"result\":\"second\"}"},
       "{\"id\":7,\"result\":\"first\"}"},
      {"string id does not match a number",
       "data: {\"id\":\"7\",\"result\":1}\n\n",
       "7",
       {"{\"id\":\"7\",\"result\":1}"},
       std::nullopt},
      {"numbers compare as doubles",
       "data: {\"id\":7.0,\"error\":null}\n\n",
       "7",
       {"{\"id\":7.0,\"error\":null}"},
       "{\"id\":7.0,\"error\":null}"},
      {"null result counts",
       "data: {\"Id\":7,\"result\":null}\n\n",
       "7",
       {"{\"Id\":7,\"result\":null}"},
       "{\"Id\":7,\"result\":null}"},
      {"null id, absent request id",
       "data: {\"id\":null,\"error\":{}}\n\n",
       std::nullopt,
       {"{\"id\":null,\"error\":{}}"},
       "{\"id\":null,\"error\":{}}"},
      {"null id, null request id",
       "data: {\"id\":null,\"error\":{}}\n\n",
       "null",
       {"{\"id\":null,\"error\":{}}"},
       "{\"id\":null,\"error\":{}}"},
      {"null id, request id 7",
       "data: {\"id\":null,\"error\":{}}\n\n",
       "7",
       {"{\"id\":null,\"error\":{}}"},
       std::nullopt},
      {"no id member, absent request id",
       "data: {\"result\":1}\n\n",
       std::nullopt,
       {"{\"result\":1}"},
       std::nullopt},
      {"id field of the stream plays no part",
       "id: 7\ndata: {\"id\":8,\"result\":1}\n\n",
       "7",
       {"{\"id\":8,\"result\":1}"},
       std::nullopt},
      {"comment and retry lines",
       ": keep-alive\nretry: 10\ndata: " + kShort + "\n\n",
       "7",
       {kShort},
       kShort},
      {"three line feeds between events",
       "data: 1\n\n\ndata: " + kShort + "\n\n\n",
       "7",
       {"1", kShort},
       kShort},
      {"Unicode white space after the colon",
       "data:\t\xc2\xa0\xe3\x80\x80" + kShort + "\n\n",
       "7",
       {kShort},
       kShort},
      {"ill-formed UTF-8 ends the trimming",
       "data: \xff " + kShort + "\n\n",
       "7",
       {},
       std::nullopt},
      {"white space at the end stays",
       "data: " + kShort + " \t\n\n",
       "7",
       {kShort + " \t"},
       kShort + " \t"},
      {"white-space-only events", " \n\n\r\n\r\n\n\ndata: " + kShort, "7", {kShort}, kShort},
      {"non-object messages",
       "data: null\n\ndata: [7]\n\ndata: \"x\"\n\n",
       "7",
       {"null", "[7]", "\"x\""},
       std::nullopt},
      {"empty stream", "", "7", {}, std::nullopt},
  };
}

// The whole-body parse and the pick over it.
TEST(EventStream, ParseAndPick) {
  for (const streamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> messages = parseSSEJSONRPCMessages(c.body);
    EXPECT_EQ(c.messages, messages);
    // Picks from the messages just parsed, not from the expected ones, so a parsing error can show
    // up in both checks.
    EXPECT_EQ(c.picked, pickJSONRPCResponse(messages, idOf(c)));
  }
}

// The reader gives the pick of the whole body however the body is cut into
// pieces: at any one or two positions, and byte by byte.
TEST(EventStream, ReaderAgreesAtEverySplit) {
  for (const streamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    // Both bounds include the ends, so empty pieces are covered as well. A body of n bytes takes
    // (n+1)(n+2)/2 readers: 26 bytes need 378, which is why the bodies are kept short.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t j = i; j <= body.size(); ++j) {
        eventStreamReader r(idOf(c));
        // The results of feed are ignored because any piece may complete the answer; the pieces
        // after it must then leave the pick alone.
        r.feed(body.substr(0, i));
        r.feed(body.substr(i, j - i));
        r.feed(body.substr(j));
        // An event without its closing blank line is completed by finish, so the pick is compared
        // after that call.
        EXPECT_EQ(c.picked.has_value(), r.finish()) << "cut at " << i << ", " << j;
        EXPECT_EQ(c.picked, r.picked()) << "cut at " << i << ", " << j;
      }
    }
    eventStreamReader bytes(idOf(c));
    // Each view points at the loop variable and is dead after the call, so the reader must copy
    // what it keeps. CRLF pairs and multi-byte characters are split here too.
    for (char b : body) bytes.feed(std::string_view(&b, 1));
    bytes.finish();
    EXPECT_EQ(c.picked, bytes.picked());
  }
}

// An answer is taken as soon as its event is complete, without waiting for
// the stream to end; an event is not complete before its blank line, since
// another data line could still change it.
TEST(EventStream, ReaderAnswersAsSoonAsTheEventEnds) {
  eventStreamReader r(rawJSON("7"));
  EXPECT_FALSE(r.feed("data: " + kProgress + "\n\n"));
  EXPECT_FALSE(r.feed("data: {\"id\":7,\"result\":1}\n"));
  EXPECT_FALSE(r.feed("data: 2\r\n"));  // joins into invalid JSON
  // This CR may be half of a CRLF, so the blank line is still undecided until the next byte.
  EXPECT_FALSE(r.feed("\r"));
  EXPECT_FALSE(r.feed("\n"));
  EXPECT_FALSE(r.picked().has_value());
  EXPECT_FALSE(r.feed("data: {\"id\":7,\"result\":2}\r\n"));
  // The leading CRLF closes the event with result 2; the complete event with result 3 in the same
  // piece comes too late.
  EXPECT_TRUE(r.feed("\r\ndata: {\"id\":7,\"result\":3}\n\n"));
  EXPECT_EQ("{\"id\":7,\"result\":2}", r.picked());
  // Whatever follows changes nothing.
  EXPECT_TRUE(r.feed("data: {\"id\":7,\"result\":4}\n\n"));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ("{\"id\":7,\"result\":2}", r.picked());
}

// The reader keeps its own copy of the id.
TEST(EventStream, ReaderOwnsTheId) {
  std::string id = "\"abc\"";
  eventStreamReader r{rawJSON(id)};
  // The new text has the same length, so a reader still viewing this string would look for "zzz"
  // and miss the answer.
  id.assign("\"zzz\"");
  EXPECT_TRUE(r.feed("data: {\"id\":\"abc\",\"result\":1}\n\n"));
  EXPECT_EQ("{\"id\":\"abc\",\"result\":1}", r.picked());
}

// Many events in one piece, the answer last, and a stream that ends without
// an answer.
TEST(EventStream, ReaderManyEvents) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += "data: " + kProgress + "\n\n";
  eventStreamReader none(rawJSON("7"));
  EXPECT_FALSE(none.feed(stream));
  EXPECT_FALSE(none.finish());
  EXPECT_FALSE(none.picked().has_value());

  eventStreamReader found(rawJSON("7"));
  EXPECT_TRUE(found.feed(stream + "data: " + kAnswer + "\n\n"));
  EXPECT_EQ(kAnswer, found.picked());
}

// A large answer after notifications, in pieces of the size a transfer hands
// over, with and without room made ahead: the answer comes out byte for byte
// and the notifications before it in order.
TEST(EventStream, ReaderLargeAnswer) {
  const std::string answer =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"text\":\"" + std::string(1 << 20, 'x') + "\"}}";
  // Mixes CRLF and LF events, and puts one more notification behind the answer.
  const std::string stream = "event: message\r\ndata: " + kProgress + "\r\n\r\n" +
                             "event: message\ndata: " + answer + "\n\ndata: " + kProgress + "\n\n";
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "room made ahead" : "growing");
    std::vector<std::string> notes;
    eventStreamReader r(rawJSON("7"), [&](std::string_view method, std::string message) {
      EXPECT_EQ("notifications/progress", method);
      notes.push_back(std::move(message));
    });
    if (reserved) r.reserve(stream.size());
    bool done = false;
    // The stream is 252 bytes over 256 full pieces. That last short piece holds the end of the
    // answer and the whole trailing notification, which must still not be delivered.
    for (std::size_t at = 0; at < stream.size() && !done; at += 4096) {
      done = r.feed(std::string_view(stream).substr(at, 4096));
    }
    EXPECT_TRUE(done);
    ASSERT_TRUE(r.picked().has_value());
    // Compared inside EXPECT_TRUE so that a failure does not print megabyte-long texts.
    EXPECT_TRUE(*r.picked() == answer);
    EXPECT_EQ(std::vector<std::string>{kProgress}, notes);
    EXPECT_TRUE(r.takePicked() == answer);
  }
}

}  // namespace
}  // namespace quzel::relay
