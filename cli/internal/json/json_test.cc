/*
 * Checks the JSON functions against tables of inputs and expected outputs, against a small
 * recursive parser that serves as a second judge, and by reading random doubles back after writing
 * them. The replaced global allocation operators serve the whole program, and their per-thread
 * counter lets a test compare the count before and after a call. Sweeps put a special byte at each
 * offset of short strings, because an error in block-wise scanning can show at a single position.
 * Tables run in a loop and trace their current input, so that a failure names its case. The last
 * test repeats the work at full nesting depth on a small stack, gathers the results there and
 * judges them afterwards.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_test_support.h"

// Counts the allocations of the calling thread, to check the functions that
// promise not to allocate, and fails one on request. The replacement pair
// below is matched, but g++ cannot see that where it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local std::size_t quzel::json::allocationCount = 0;
// The value of allocationCount at which an allocation fails. With the count at 10, setting 13
// fails the third allocation from now. 0 fails none, because the count is raised before it is
// compared and so is at least 1.
thread_local std::size_t quzel::json::failingAllocation = 0;
// Requests above this size are refused, while one of exactly this size still passes. 0 means no
// limit.
thread_local std::size_t quzel::json::largestAllocation = 0;

// The other forms of operator new below end here, so an allocation counts once whichever form
// asked for it. Refused requests are counted too. Nothing in here may allocate through operator
// new, or it would call itself and disturb the count.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  using namespace quzel::json;
  // Counting comes first, so that the numbering of later allocations is the same whether or not
  // the size limit refuses some of them.
  if (++allocationCount == failingAllocation) return nullptr;
  if (largestAllocation != 0 && size > largestAllocation) return nullptr;
  // malloc may answer a request for 0 bytes with null, which the throwing form would take for lack
  // of memory, so one byte is asked for instead.
  return std::malloc(size == 0 ? 1 : size);
}
// Turns the null of the nothrow form into std::bad_alloc, so a failure set up through the two
// variables above reaches ordinary code as an exception.
void* operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form instead of allocating itself, which keeps array allocations
// in the same count and under the same failure rules.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
// The memory comes from malloc, so this and the delete forms below must hand it to free. Releasing
// does not lower allocationCount: it counts allocations made, not blocks still held.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quzel::json {
namespace {

// Copies into a std::string so that GoogleTest prints it as quoted text with unprintable bytes
// escaped. Many inputs hold control or ill-formed bytes that would garble a failure message.
std::string printable(std::string_view s) {
  return testing::PrintToString(std::string(s));
}

// Opens and closes `depth` arrays around `inner`: nested(2, "1") is [[1]]. With an empty `inner`
// the innermost array is empty, so the text is still valid JSON and its depth is exactly `depth`.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Gives {"a":{"a":1}} for depth 2. The innermost object needs a value to be valid, hence the 1,
// which is no container and adds no level.
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

// An input with the output expected for it. What the two stand for depends on the test: escaped
// and decoded text for reading, plain and escaped text for writing, whole documents for the tree.
struct stringCase {
  std::string_view text;
  std::string_view written;
};

// The text is a string_view so that a case can hold a zero byte, by giving its length explicitly.
struct validityCase {
  std::string_view text;
  bool valid;
};

// Valid and invalid texts stand side by side, often one byte apart, to pin down where the grammar
// draws the line: 1e+ fails for want of a digit, while 1e+0 and 1E-01 pass.
TEST(IsValid, FollowsTheGrammar) {
  // Cases with a zero byte state their length, since a view made from a plain literal would end at
  // that byte. In the no-break space case the literal is split before the 1, because a hex escape
  // takes in every hex digit that follows it.
  const validityCase cases[] = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"42", true},
      {"-1.5e+10", true},
      {"1E2", true},
      {"1e-2", true},
      {"0.5", true},
      {"\"\"", true},
      {"\"x\"", true},
      {"{}", true},
      {"[]", true},
      {"[1,2,3]", true},
      {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}", true},
      {" \t\r\n{ \"k\" : [ 1 , 2.50 ] } \r\n\t ", true},
      {"{\"a\":1,\"a\":2}", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\uaBcD\"", true},
      // Lone surrogate escapes are valid syntax.
      {"\"\\ud800\"", true},
      {"\"\\udc00x\"", true},
      // Bytes from 0x20 up stand unescaped, ill-formed UTF-8 included.
      {"\"\xFF\xC0\x80\xED\xA0\x80\"", true},
      {"\"\x7F \xE2\x80\xA8\"", true},
      // Empty and white space only.
      {"", false},
      {" \t\r\n", false},
      // Not one value.
      {"{} {}", false},
      {"1 2", false},
      {"[1,2", false},
      {"{", false},
      {"[", false},
      {"]", false},
      {"}", false},
      {"[1,2]]", false},
      {"{\"a\":1}}", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      // Comments, trailing commas, single quotes.
      {"// c\n1", false},
      {"/* c */ 1", false},
      {"[1] // c", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"[1,,2]", false},
      {"{,}", false},
      {"'a'", false},
      {"{'a':1}", false},
      // Objects need string names, colons and values.
      {"{a:1}", false},
      {"{1:1}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{\"a\"::1}", false},
      // Numbers.
      {"01", false},
      {"-01", false},
      {"00", false},
      {"+1", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"1.e3", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"1_000", false},
      {"1e+0", true},
      {"1E-01", true},   // leading zeros are allowed in the exponent
      {"-0.0e-0", true},
      {"2.", false},
      {"-.5", false},
      {"1e1.5", false},
      {"1.5.2", false},
      {"--1", false},
      {"[1 2]", false},
      {"{\"a\":1 \"b\":2}", false},
      {"[\"a\" , ]", false},
      {"[ 1\t,\r\n2 ]", true},
      // Literals.
      {"nul", false},
      {"nulll", false},
      {"True", false},
      {"NULL", false},
      {"tru", false},
      {"[tr]", false},
      {"[nulx]", false},
      {"[true1]", false},
      {"[1true]", false},
      // Strings.
      {"\"abc", false},
      {"\"\\\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\U0041\"", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {std::string_view("\"a\0b\"", 5), false},
      {"\"\x1F\"", false},
      // Only the four JSON white space bytes are allowed around a value.
      {"\v1", false},
      {"1\f", false},
      {"\xC2\xA0" "1", false},
      {std::string_view("1\0", 2), false},
  };
  for (const validityCase& c : cases) {
    // The cases share one expectation below, so without the trace a failure would not tell which
    // text was judged wrongly.
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.valid, isValid(c.text));
  }
}

TEST(IsValid, EveryControlByteInsideAStringIsInvalid) {
  for (int b = 0; b < 0x20; ++b) {
    // The control byte is the third byte of the body, with plain letters on both sides, so it is
    // neither first nor last in the string.
    const std::string s = std::string("\"ab") + static_cast<char>(b) + "cdefghijkl\"";
    EXPECT_FALSE(isValid(s)) << b;
  }
  // The counterpart: from 0x20 up a byte is accepted by itself, which includes 0x7F and lone bytes
  // from 0x80 that are not well-formed UTF-8. Here it comes last, after eleven letters.
  for (int b = 0x20; b < 0x100; ++b) {
    // These two have a meaning of their own. A quote would end the string early and leave the real
    // closing quote over; a reverse solidus would escape that closing quote and leave the string
    // open.
    if (b == '"' || b == '\\') continue;
    const std::string s = std::string("\"abcdefghijk") + static_cast<char>(b) + "\"";
    EXPECT_TRUE(isValid(s)) << b;
  }
}

// Tests both sides of the limit, 10000 and 10001 levels, for arrays and for objects, since both
// count towards the same depth.
TEST(IsValid, NestingLimit) {
  EXPECT_TRUE(isValid(nested(maxDepth)));
  EXPECT_FALSE(isValid(nested(maxDepth + 1)));
  EXPECT_TRUE(isValid(nestedObjects(maxDepth)));
  EXPECT_FALSE(isValid(nestedObjects(maxDepth + 1)));
  // Depth counts open containers, not containers seen.
  std::string wide = "[";
  // Adds 30000 empty arrays side by side, and one more follows. At no point are more than two
  // containers open, so a counter that failed to go down at a closing bracket would reject this
  // text.
  for (int i = 0; i < 3 * maxDepth; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(isValid(wide));
  // Mixed arrays and objects at depth 10000, where the bit of each level
  // matters for the closing bracket.
  std::string mixed;
  // Levels 0, 3, 6 and so on up to 9999 are objects and the others arrays. The loop after it
  // closes them from the inside out, so the brackets match and the missing innermost value is the
  // one thing wrong.
  for (int i = 0; i < maxDepth; ++i) mixed += i % 3 == 0 ? "{\"k\":" : "[";
  for (int i = maxDepth - 1; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  EXPECT_FALSE(isValid(mixed));  // the innermost object has no value
  mixed.clear();
  for (int i = 0; i < maxDepth; ++i) mixed += i % 3 == 0 ? "{\"k\":" : "[";
  // Gives the innermost object its value. The rest is built as before, which shows that the
  // rejection above came from the missing value and not from the brackets.
  mixed += "0";
  for (int i = maxDepth - 1; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  EXPECT_TRUE(isValid(mixed));
  std::string swapped = mixed;
  // The last byte closes level 0, the first container opened. The text is correct up to there, so
  // the validator must still know the kind of the outermost level after 9999 closings.
  swapped[swapped.size() - 1] = ']';  // the outermost level is an object
  EXPECT_FALSE(isValid(swapped));
}

// A stop byte (quote, reverse solidus or control byte) at every offset of
// string bodies of many lengths, so that the block-wise skipping of plain
// bytes is exercised at each position of a block and near the end of input.
TEST(IsValid, StopBytesAtEveryOffsetOfAString) {
  // Length 0 skips the inner loop and leaves just the unterminated check. A length of 40 is enough
  // to put the byte at many positions of a block as well as in a shorter remainder.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string body(length, 'a');
      SCOPED_TRACE(testing::Message() << "length " << length << " at " << at);
      // 0x1F is the highest forbidden byte, next to the permitted 0x20, and 0x01 below is near the
      // lower end. Testing both catches a comparison that is off at one edge.
      body[at] = '\x1F';
      EXPECT_FALSE(isValid("\"" + body + "\""));
      body[at] = '\x01';
      EXPECT_FALSE(isValid("\"" + body + "\""));
      body[at] = '"';  // the string ends there; anything after is left over
      EXPECT_FALSE(isValid("\"" + body + "\""));
      // Without the added closing quote, the one in the body ends the string. For length 3, at 2
      // gives "aa" and is valid, while at 1 gives "a" followed by a stray a and is not.
      EXPECT_EQ(at + 1 == length, isValid("\"" + body));
      body[at] = '\\';
      // When the reverse solidus is the last byte of the body it escapes the closing quote
      // instead, and the string is left unterminated. Either way the text is invalid.
      EXPECT_FALSE(isValid("\"" + body + "\""));  // \a is no escape
      // Turns the reverse solidus into the start of \n. The body is now one byte longer, and the n
      // stays behind as a plain letter for the two checks that follow.
      body.insert(at + 1, "n");
      EXPECT_TRUE(isValid("\"" + body + "\""));
      body[at] = '\x80';
      EXPECT_TRUE(isValid("\"" + body + "\""));
      // The lowest byte that may stand unescaped, one above the 0x1F that was rejected at this
      // same offset.
      body[at] = '\x20';
      EXPECT_TRUE(isValid("\"" + body + "\""));
    }
    // Unterminated at every length.
    EXPECT_FALSE(isValid("\"" + std::string(length, 'a')));
  }
}

// A plain recursive reading of the grammar, for short inputs only.
class referenceParser {
 public:
  // The text is valid when one value is read and nothing but white space follows. The comparison
  // with the size is what rejects leftovers: in 01 the number ends after the 0 and the 1 remains.
  static bool valid(std::string_view s) {
    referenceParser r{s};
    r.whitespace();
    if (!r.value()) return false;
    r.whitespace();
    return r.at_ == s.size();
  }

 private:
  // Keeps a view, not a copy, so the text must outlive the parser. Here it does, as the parser
  // lives no longer than the call of `valid`.
  explicit referenceParser(std::string_view s) : s_(s) {}

  bool more() const { return at_ < s_.size(); }
  // Gives a zero byte at the end of the text instead of reading past it. No JSON value starts with
  // that byte, so `value` falls through to `number`, which rejects it.
  char peek() const { return more() ? s_[at_] : '\0'; }
  // Moves on only when the byte matches. A caller can therefore try one possibility after another,
  // as `number` does with e and E, without having to step back.
  bool eat(char c) {
    if (!more() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  void whitespace() {
    while (more() && std::string_view(" \t\r\n").find(s_[at_]) != std::string_view::npos) ++at_;
  }
  // Reads as many digits as there are and fails when there is none, which is how 1. and 1e+ are
  // rejected.
  bool digits() {
    const std::size_t start = at_;
    while (more() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > start;
  }
  // Reads the longest number at this place and does not look at what follows. The caller finds a
  // stray byte when it expects a comma, a closing bracket or the end.
  bool number() {
    eat('-');
    // The branch is empty because nothing may follow a leading 0 in the integer part. Reading
    // digits here would accept 01.
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      // Takes at most one sign: the minus is tried only when there was no plus. In 1e+-2 the
      // digits are then missing and the number fails.
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // Expects to stand at the opening quote and ends after the closing one. Bytes from 0x80 up pass
  // unexamined, since ill-formed UTF-8 is allowed inside strings.
  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      // The conversion to unsigned matters where char is signed: a byte such as 0xFF would be
      // negative and be taken for a control byte by the test against 0x20.
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (!more() || !std::isxdigit(static_cast<unsigned char>(s_[at_++]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // Near the end substr gives a shorter piece, which then differs from `w`, so tru fails without a
  // separate length check. What follows the word is left to the caller: true1 is read as true with
  // a 1 left over.
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // Skips white space before the value but not after it, so callers do that before looking for a
  // comma or bracket. It calls itself once per nesting level, which is why long nested texts must
  // not be given to this parser.
  bool value() {
    whitespace();
    switch (peek()) {
      case '{':
        ++at_;
        whitespace();
        // An empty object has to be recognised before the loop, because the loop demands a member
        // each time round. That demand also rejects {"a":1,}: after the comma `string` finds a
        // brace where it needs a quote.
        if (eat('}')) return true;
        do {
          whitespace();
          if (!string()) return false;
          whitespace();
          if (!eat(':') || !value()) return false;
          whitespace();
        } while (eat(','));
        return eat('}');
      case '[':
        ++at_;
        whitespace();
        // As for objects, the empty array is settled first. In [1,] the comma starts another
        // round, and `value` then meets the bracket and fails.
        if (eat(']')) return true;
        do {
          if (!value()) return false;
          whitespace();
        } while (eat(','));
        return eat(']');
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      // Also reached for the end of the text and for bytes that start no value; `number` refuses
      // them, as they are neither a minus nor a digit.
      default: return number();
    }
  }

  std::string_view s_;
  // Index of the next unread byte. It is never above the size, as each step forward follows a
  // check that the bytes are there; the substr in `word` relies on this, since it throws for a
  // start beyond the end.
  std::size_t at_ = 0;
};

// Many small mutations of valid documents: each must be judged as the plain
// recursive reading judges it.
TEST(IsValid, AgreesWithAReferenceParser) {
  // The seeds are valid and together cover containers, numbers, literals, escapes and white space,
  // so a few edits give texts close to the border between valid and invalid.
  const std::string seeds[] = {
      "{\"a\":[1,-2.5e+3,true,false,null],\"b\":{\"c\":\"d\\u0041\\n\"}}",
      " [ {} , [ ] , \"x\" , 0 , -0.0 , 1E2 ] ",
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\"}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
  };
  // Mostly bytes that mean something in JSON, so that an edit often yields another plausible text.
  // 0x01 and 0x80 are the exceptions: the first is forbidden inside strings, the second allowed
  // there.
  const std::string_view alphabet = "{}[]\":,\\ u0123456789-+.eEtrufalsn\t\n\r\x01\x80";
  // The seed is fixed and the numbers are reduced with % instead of a library distribution, so a
  // failing round comes up again on the next run.
  std::mt19937 random(20240601);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string s = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append at the end. Erasing and
      // replacing have no byte there, so they check for it and do nothing in that case.
      const std::size_t at = random() % (s.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
          break;
      }
    }
    const bool expected = referenceParser::valid(s);
    // Stops at the first disagreement, as thousands of later rounds might otherwise repeat the
    // same failure.
    ASSERT_EQ(expected, isValid(s)) << printable(s);
    (expected ? valid : invalid)++;
  }
  // The mutations must reach both answers often enough to mean something.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
}

// The inputs include texts that fail, at the very end or at the depth limit, because the promise
// not to allocate covers the rejecting paths as well.
TEST(IsValid, DoesNotAllocate) {
  const std::string inputs[] = {
      nested(maxDepth),
      nestedObjects(maxDepth),
      nested(maxDepth + 1),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":"
      "{\"name\":\"x\",\"arguments\":{\"q\":\"\\u00e9 \xFF\",\"n\":[1.5e3,-0,true,null]}}}",
      "[1,2",
  };
  {
    const std::size_t before = allocationCount;
    const std::vector<char> counted(100);
    // Proves that the replaced operators are in use. If they were not, the count would stand still
    // and the comparisons below would pass whatever isValid did.
    ASSERT_EQ(before + 1, allocationCount) << "the counter must see allocations";
  }
  for (const std::string& input : inputs) {
    const std::size_t before = allocationCount;
    // The call stands alone between the two readings of the count, with its result stored for
    // later. Strings made for messages and expectations must not fall in between.
    const bool valid = isValid(input);
    EXPECT_EQ(before, allocationCount) << input.substr(0, 40);
    // Checks the answers too, so that a validator giving up early would not pass as free of
    // allocations. The two named texts are the invalid ones.
    EXPECT_EQ(input != nested(maxDepth + 1) && input != "[1,2", valid);
  }
}

// Vertical tab and form feed count as white space in C but not in JSON, so they must stay. Text
// made of white space alone becomes empty.
TEST(TrimWhitespace, OnlyJsonWhitespace) {
  EXPECT_EQ("{}", trimWhitespace(" \t\r\n{}\n\r\t "));
  EXPECT_EQ("\v{}\f", trimWhitespace("\v{}\f"));
  EXPECT_EQ("", trimWhitespace("  "));
}

TEST(KindOf, FromFirstByte) {
  EXPECT_EQ(kind::null, kindOf("null"));
  EXPECT_EQ(kind::boolean, kindOf("true"));
  EXPECT_EQ(kind::boolean, kindOf("false"));
  EXPECT_EQ(kind::number, kindOf("-1"));
  EXPECT_EQ(kind::number, kindOf("0.5"));
  EXPECT_EQ(kind::string, kindOf("\"x\""));
  EXPECT_EQ(kind::array, kindOf("[]"));
  EXPECT_EQ(kind::object, kindOf("{}"));
}

TEST(ObjectReader, GivesNamesDecodedAndValuesExact) {
  // The white space is uneven on purpose: it must vanish around values yet stay inside them, as in
  // { "n" : [ 1 , 2 ] }. The name a comes twice and both members are expected, in their order.
  objectReader r(
      "{ \"a\" : 1 , \"\\u0062\":\"x\\ny\",\"a\" :{ \"n\" : [ 1 , 2 ] } ,"
      "\"e\":[],\"z\":null}");
  std::string name;
  std::string_view value;
  std::vector<std::pair<std::string, std::string>> got;
  while (r.next(name, value)) got.emplace_back(name, std::string(value));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},
      {"b", "\"x\\ny\""},
      {"a", "{ \"n\" : [ 1 , 2 ] }"},
      {"e", "[]"},
      {"z", "null"},
  };
  EXPECT_EQ(want, got);
  // The reader stays at its end, so a further call is harmless and gives false again.
  EXPECT_FALSE(r.next(name, value));
}

// Member names arrive decoded, so escaped and case-folded spellings of a
// field's name are recognised.
TEST(ObjectReader, NamesMatchFieldsAfterDecoding) {
  // The names decode to iD, then long s with um, then the Kelvin sign with ey. The fourth holds
  // the long s as raw UTF-8 bytes, so escaped and unescaped spellings must lead to the same match.
  objectReader r(
      "{\"\\u0069\\u0044\":1,\"\\u017fum\":2,\"\\u212Aey\":3,\"\xC5\xBFum\":4}");
  std::string name;
  std::string_view value;
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "id"));
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "sum"));
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "key"));
  ASSERT_TRUE(r.next(name, value));
  // The field is in capitals here, which shows that case is folded on both sides and not just in
  // the member name.
  EXPECT_TRUE(nameMatches(name, "SUM"));
  EXPECT_EQ("4", value);
  EXPECT_FALSE(r.next(name, value));
}

TEST(ObjectReader, EmptyObject) {
  objectReader r("{ }");
  std::string name = "unchanged";
  std::string_view value;
  EXPECT_FALSE(r.next(name, value));
}

TEST(ArrayReader, GivesElementsExact) {
  // The comma in "a,b" and the one in the inner array must not split an element, so the reader has
  // to follow strings and nesting to find where each element ends.
  arrayReader r("[ 1 ,\"a,b\" , [ ] ,{\"x\":[1,2]},null ]");
  std::string_view element;
  std::vector<std::string> got;
  while (r.next(element)) got.emplace_back(element);
  EXPECT_EQ((std::vector<std::string>{"1", "\"a,b\"", "[ ]", "{\"x\":[1,2]}",
                                      "null"}),
            got);
  EXPECT_FALSE(r.next(element));
  arrayReader empty("[]");
  EXPECT_FALSE(empty.next(element));
}

struct nameCase {
  std::string_view name;
  std::string_view field;
  bool matches;
};

// A match cannot be decided by byte length: the long s takes two bytes and the Kelvin sign three,
// yet each equals a single ASCII letter. Nor can bit 0x20 simply be ignored, as the pair @ and `
// shows.
TEST(NameMatches, SimpleCaseFolding) {
  const nameCase cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"Id", "id", true},
      {"iD", "id", true},
      {"JSONRPC", "jsonrpc", true},
      {"jsonRpc", "jsonrpc", true},
      {"protocolversion", "protocolVersion", true},
      {"PROTOCOLVERSION", "protocolVersion", true},
      {"\xC5\xBF", "s", true},          // U+017F long s
      {"\xC5\xBF", "S", true},
      {"\xC5\xBFum", "sum", true},
      {"\xE2\x84\xAA", "k", true},      // U+212A Kelvin sign
      {"\xE2\x84\xAA" "ey", "Key", true},
      {"jsonrpc\xC5\xBF", "jsonrpcs", true},
      {"\xC5\xBF", "k", false},
      {"\xE2\x84\xAA", "s", false},
      {"id", "ids", false},
      {"ids", "id", false},
      {"", "id", false},
      {"", "", true},
      {"i", "id", false},
      {"\xC4\xB0" "d", "id", false},    // U+0130 does not fold simply to i
      {"\xC4\xB1" "d", "id", false},    // U+0131 dotless i
      {"\xEF\xBD\x89" "d", "id", false},  // fullwidth i
      {"\xFF" "d", "id", false},
      {"i_d", "i-d", false},
      {"@", "`", false},                 // 0x40 and 0x60 are not letters
      {"[", "{", false},
      {"method", "method", true},
      {"METHOD", "method", true},
      {"methoD ", "method", false},
  };
  for (const nameCase& c : cases) {
    SCOPED_TRACE(printable(c.name) + " vs " + printable(c.field));
    EXPECT_EQ(c.matches, nameMatches(c.name, c.field));
  }
}

struct textCase {
  std::string_view value;
  bool ok;
  std::string_view text;  // expected out; "<unchanged>" when left as it was
};

TEST(ReadText, DecodesStrings) {
  // Starting text for `out`. A result that still holds it shows that null and failing inputs wrote
  // nothing, which an empty start could not tell apart from a decoded empty string.
  constexpr std::string_view unchanged = "<unchanged>";
  const textCase cases[] = {
      {"\"abc\"", true, "abc"},
      {" \"abc\" \n", true, "abc"},
      {"\"\"", true, ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
      {"\"\\u0061\\u00e9\\u20AC\"", true, "a\xC3\xA9\xE2\x82\xAC"},
      {"\"\\u0000\"", true, std::string_view("\0", 1)},
      {"\"\\ud83d\\ude00\"", true, "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", true, "\xF0\x9F\x98\x80"},
      // Unpaired surrogate escapes become U+FFFD.
      {"\"\\ud800\"", true, "\xEF\xBF\xBD"},
      {"\"\\ud800x\"", true, "\xEF\xBF\xBDx"},
      {"\"\\udc00\\ud800\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud800\\u0041\"", true, "\xEF\xBF\xBD" "A"},
      {"\"\\ud800\\ud800\\udc00\"", true, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\\ud800\\n\"", true, "\xEF\xBF\xBD\n"},
      // Each ill-formed byte becomes one U+FFFD; well-formed bytes stay.
      {"\"a\xFF" "b\"", true, "a\xEF\xBF\xBD" "b"},
      {"\"\xC0\x80\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", true, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"<&>\xE2\x80\xA8\"", true, "<&>\xE2\x80\xA8"},
      // null succeeds and leaves the text.
      {"null", true, unchanged},
      {" null ", true, unchanged},
      // Other values, invalid and empty input fail.
      {"1", false, unchanged},
      {"true", false, unchanged},
      {"false", false, unchanged},
      {"{}", false, unchanged},
      {"[\"a\"]", false, unchanged},
      {"", false, unchanged},
      {"   ", false, unchanged},
      {"\"abc", false, unchanged},
      {"\"a\" \"b\"", false, unchanged},
      {"\"a\nb\"", false, unchanged},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    std::string out(unchanged);
    EXPECT_EQ(c.ok, readText(c.value, out));
    EXPECT_EQ(c.text, out);
  }
}

// Escapes and non-ASCII bytes at every offset of string bodies of many
// lengths.
TEST(ReadText, SpecialBytesAtEveryOffset) {
  const stringCase specials[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    // The offset runs up to and including the length, so the special text also comes last,
    // directly before the closing quote. `length` counts the plain letters, not the special text.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const stringCase& c : specials) {
        const std::string before(at, 'a'), after(length - at, 'b');
        std::string out;
        ASSERT_TRUE(readText("\"" + before + std::string(c.text) + after + "\"", out));
        ASSERT_EQ(before + std::string(c.written) + after, out)
            << printable(c.text) << " at " << at << " of " << length;
      }
    }
  }
}

TEST(ReadDouble, NumbersAndNull) {
  struct doubleCase {
    std::string_view value;
    bool ok;
    double number;
  };
  // Not the value of any number in the table, so finding it in `out` means that nothing was
  // written.
  constexpr double unchanged = 42.5;
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // ...992. Too large fails but too small succeeds as 0. A zero stays 0 whatever its exponent, so
  // 0e99999999999999999999 must not be refused for the exponent alone.
  const doubleCase cases[] = {
      {"1", true, 1},
      {"1.0", true, 1},
      {"1e0", true, 1},
      {"10e-1", true, 1},
      {" -2.5 ", true, -2.5},
      {"0", true, 0},
      {"1E2", true, 100},
      {"9007199254740993", true, 9007199254740992.0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"5e-324", true, 5e-324},
      {"1e-400", true, 0},
      {"null", true, unchanged},
      {"1e400", false, unchanged},
      {"-1e400", false, unchanged},
      {"1.7976931348623159e308", false, unchanged},
      {"\"1\"", false, unchanged},
      {"true", false, unchanged},
      {"[]", false, unchanged},
      {"{}", false, unchanged},
      {"", false, unchanged},
      {"01", false, unchanged},
      {"NaN", false, unchanged},
      {"1e99999999999999999999", false, unchanged},
      {"0.000001e99999999999999999999", false, unchanged},
      {"1e-99999999999999999999", true, 0},
      {"0e99999999999999999999", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"[1]", false, unchanged},
      {"1 2", false, unchanged},
  };
  for (const doubleCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    double out = unchanged;
    EXPECT_EQ(c.ok, readDouble(c.value, out));
    // Compares exactly, without a tolerance, because the nearest double is a single definite
    // value.
    EXPECT_EQ(c.number, out);
  }
  double negativeZero = 1;
  ASSERT_TRUE(readDouble("-0", negativeZero));
  // -0 == 0 holds for doubles, so the comparison in the table could not notice a lost sign. The
  // sign bit has to be asked for, here and for the underflow below.
  EXPECT_TRUE(negativeZero == 0 && std::signbit(negativeZero));
  double underflow = 1;
  ASSERT_TRUE(readDouble("-1e-400", underflow));
  EXPECT_TRUE(underflow == 0 && std::signbit(underflow));
}

TEST(ReadRawList, ArrayNullAndOthers) {
  std::vector<std::string_view> out;
  bool present = false;
  ASSERT_TRUE(readRawList(" [ {\"a\" : 1} , 2.50 , \"x\" ] ", out, present));
  EXPECT_TRUE(present);
  EXPECT_EQ((std::vector<std::string_view>{"{\"a\" : 1}", "2.50", "\"x\""}), out);

  ASSERT_TRUE(readRawList("[]", out, present));
  EXPECT_TRUE(present);
  EXPECT_TRUE(out.empty());

  // The list holds an old entry and `present` is still true from the empty array before, so null
  // has to reset both.
  out = {"stale"};
  ASSERT_TRUE(readRawList("null", out, present));
  EXPECT_FALSE(present);
  EXPECT_TRUE(out.empty());

  // [1, and [1] [2] begin like a usable array. The preset values show that elements found before
  // the fault do not reach the caller.
  for (const std::string_view other :
       {"{}", "1", "\"[]\"", "true", "", "[1,", "[1] [2]"}) {
    SCOPED_TRACE(printable(other));
    out = {"kept"};
    present = true;
    EXPECT_FALSE(readRawList(other, out, present));
    EXPECT_EQ(std::vector<std::string_view>{"kept"}, out);
    EXPECT_TRUE(present);
  }
}

TEST(AppendString, EscapingRules) {
  // One replacement per byte holds for cut-off sequences, for the encoded surrogate ED A0 80 and
  // for F4 90 80 80, which would lie beyond U+10FFFF. The literal after \x01 is split because the
  // d would otherwise be read as a further hex digit.
  const stringCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\0\x01\x1F\x0B\x0E", 5),
       "\"\\u0000\\u0001\\u001f\\u000b\\u000e\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"/ \x7F '", "\"/ \x7F '\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A stays
      // One \ufffd per ill-formed byte.
      {"\xFF", "\"\\ufffd\""},
      {"a\xC0\x80z", "\"a\\ufffd\\ufffdz\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xE2\x80", "\"\\ufffd\\ufffd\""},
      {"\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      // The error message example: line feed, tab, 0x01, apostrophe, 0xFF.
      {"a\nb\tc\x01" "d'e\xFF", "\"a\\nb\\tc\\u0001d'e\\ufffd\""},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(printable(c.text));
    // The text before the call must survive, as the function appends and does not replace.
    std::string out = "prefix:";
    appendString(out, c.text);
    EXPECT_EQ("prefix:" + std::string(c.written), out);
  }
}

// Each byte that appendString changes, at every offset of texts of many
// lengths, so that the block-wise copying of plain bytes meets it at each
// position of a block and near the end.
TEST(AppendString, SpecialBytesAtEveryOffset) {
  // Some entries expect no change. 0x7F, the slash and a well-formed two-byte letter would reveal
  // an escape test that reaches too far.
  const stringCase specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},     {"\n", "\\n"},
      {"\x1F", "\\u001f"},    {"<", "\\u003c"},      {">", "\\u003e"},
      {"&", "\\u0026"},        {"\xFF", "\\ufffd"},   {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA9", "\\u2029"}, {"\x7F", "\x7F"},  {"/", "/"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const stringCase& c : specials) {
        const std::string before(at, 'a'), after(length - at, 'b');
        std::string out;
        appendString(out, before + std::string(c.text) + after);
        ASSERT_EQ("\"" + before + std::string(c.written) + after + "\"", out)
            << printable(c.text) << " at " << at << " of " << length;
      }
    }
  }
}

struct numberCase {
  double value;
  std::string_view written;
};

TEST(AppendDouble, PlainAndExponentForms) {
  // The plain form ends just below 1e21: 1e20 is written with all its zeros, 1e21 as 1e+21. Digits
  // beyond the shortest that read back become zeros, so 12345678901234567890 ends in 67000. At the
  // lower end 0.000001 is plain and 0.0000001 is 1e-7.
  const numberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1.5e-10, "-1.5e-10"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-32700, "-32700"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const numberCase& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    appendDouble(out, c.value);
    EXPECT_EQ(c.written, out);
  }
}

// One input with both results, since the two functions differ only in the escaping inside strings.
struct compactCase {
  std::string_view value;
  std::string_view compact;
  std::string_view stripped;
};

TEST(AppendCompact, RemovesWhitespaceAndEscapesOnlyWhatItMust) {
  // Numbers keep their spelling, so 2.50 and 1E2 stay, unlike in the tree. In the case with E2
  // twice, the first byte is ill-formed and copied, while the second begins a real U+2029: a
  // mismatch must not skip the byte at which the next sequence starts.
  const compactCase cases[] = {
      {"{ \"k\" : [ 1 , 2.50 ] }", "{\"k\":[1,2.50]}", "{\"k\":[1,2.50]}"},
      {"\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\"", "\"<a&b>\""},
      {" 1.0 ", "1.0", "1.0"},
      {"[1E2, -0.0, 1e-7]", "[1E2,-0.0,1e-7]", "[1E2,-0.0,1e-7]"},
      {"{\"b\":1, \"a\":2, \"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}",
       "{\"b\":1,\"a\":2,\"b\":3}"},
      {"\"a b\\t\\u0041\\\"<\\\\\"", "\"a b\\t\\u0041\\\"\\u003c\\\\\"",
       "\"a b\\t\\u0041\\\"<\\\\\""},
      {"\"\xFF\xC0\x80\"", "\"\xFF\xC0\x80\"", "\"\xFF\xC0\x80\""},
      {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", "\"\\u2028 \\u2029\"",
       "\"\xE2\x80\xA8 \xE2\x80\xA9\""},
      {"\"\xE2\x80\xAA\xE2\x82\xAC\"", "\"\xE2\x80\xAA\xE2\x82\xAC\"",
       "\"\xE2\x80\xAA\xE2\x82\xAC\""},
      {"\"\\/ \x7F\"", "\"\\/ \x7F\"", "\"\\/ \x7F\""},
      {"\r\n\t[ { } , [ ] , \"\" ]\r\n", "[{},[],\"\"]", "[{},[],\"\"]"},
      // Escapes already present stay as they are, also for <, >, & and the
      // line separators; an escaped reverse solidus does not hide what follows.
      {"\"\\u003c\\u2028\\\\<\"", "\"\\u003c\\u2028\\\\\\u003c\"",
       "\"\\u003c\\u2028\\\\<\""},
      {"\"\\\"<\"", "\"\\\"\\u003c\"", "\"\\\"<\""},
      // White space inside strings and member names is kept.
      {"{ \" a b \" : \" \\t \" }", "{\" a b \":\" \\t \"}", "{\" a b \":\" \\t \"}"},
      // Escaping applies to member names too.
      {"{\"<\":1}", "{\"\\u003c\":1}", "{\"<\":1}"},
      // U+2028 split by an ill-formed byte is not U+2028.
      {"\"\xE2\x80\xFF\xA8\"", "\"\xE2\x80\xFF\xA8\"", "\"\xE2\x80\xFF\xA8\""},
      {"\"\xE2\xE2\x80\xA9\"", "\"\xE2\\u2029\"", "\"\xE2\xE2\x80\xA9\""},
      {"[\"&\",\">\", true , null]", "[\"\\u0026\",\"\\u003e\",true,null]",
       "[\"&\",\">\",true,null]"},
  };
  for (const compactCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    std::string out = "x";
    EXPECT_TRUE(appendCompact(out, c.value));
    EXPECT_EQ("x" + std::string(c.compact), out);
    out = "x";
    EXPECT_TRUE(appendStripped(out, c.value));
    EXPECT_EQ("x" + std::string(c.stripped), out);
  }
}

// Every finite double, written and read back, is the same double, and the
// form follows the plain/exponent switch.
TEST(AppendDouble, RandomDoublesRoundTrip) {
  // A fixed seed, so that a failing double comes up again on the next run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    // The mask keeps sign and fraction, and the new exponent field runs from 993 to 1102, which is
    // 2^-30 to 2^79. Both switch points lie within, 1e-6 near 2^-20 and 1e21 near 2^70. Plain
    // random bits would seldom fall there.
    if (i % 2 == 0) {
      // Half of them with exponents around the switch points.
      bits = (bits & 0x800FFFFFFFFFFFFFULL) |
             (static_cast<std::uint64_t>(1023 - 30 + static_cast<int>(random() % 110)) << 52);
    }
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Random bits can also form infinities and NaN, which are written as null and cannot be read
    // back as a number.
    if (!std::isfinite(x)) continue;
    std::string out;
    appendDouble(out, x);
    SCOPED_TRACE(out);
    double back = 0;
    const auto [ptr, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(std::errc{}, ec);
    // from_chars stops without an error at the first byte that does not fit, so the end pointer
    // must be checked to know that the whole text was the number.
    ASSERT_EQ(out.data() + out.size(), ptr);
    // Comparing bits instead of values also tells -0 from 0.
    ASSERT_EQ(bits, std::bit_cast<std::uint64_t>(back));
    ASSERT_TRUE(isValid(out));
    const double magnitude = std::fabs(x);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    ASSERT_EQ(plain, out.find('e') == std::string::npos);
    if (!plain) {
      // d[.ddd]e[+-]N: one digit before the point, no leading zero in N.
      const std::size_t e = out.find('e');
      ASSERT_TRUE(out[e + 1] == '+' || out[e + 1] == '-');
      ASSERT_NE('0', out[e + 2]);
      // A minus shifts the digits by one. In -1.5e-10 the first digit is at 1 and the point at 2;
      // in 1e-7 the e follows the digit at once.
      const std::size_t first = x < 0 ? 1 : 0;
      ASSERT_TRUE(e == first + 1 || out[first + 1] == '.');
    }
  }
}

// Bytes that compaction drops or replaces at every offset, inside and
// outside strings.
TEST(AppendCompact, ChangedBytesAtEveryOffset) {
  struct change {
    std::string_view inString;
    std::string_view compact;
  };
  // The euro sign starts with E2 just like U+2028, so that byte alone must not trigger an escape.
  // The escaped quote and reverse solidus check that the end of the string is not mistaken.
  const change changes[] = {
      {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\\\"", "\\\""}, {"\\\\", "\\\\"}, {" ", " "}, {"\xFF", "\xFF"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a'), after(length - at, 'b');
      for (const change& c : changes) {
        std::string out;
        ASSERT_TRUE(appendCompact(out, "[\"" + before + std::string(c.inString) + after + "\"]"));
        ASSERT_EQ("[\"" + before + std::string(c.compact) + after + "\"]", out)
            << printable(c.inString) << " at " << at << " of " << length;
        out.clear();
        ASSERT_TRUE(appendStripped(out, "[\"" + before + std::string(c.inString) + after + "\"]"));
        // Stripping leaves the inside of a string alone, so the expected text is the input itself,
        // also for the entries that compaction escapes.
        ASSERT_EQ("[\"" + before + std::string(c.inString) + after + "\"]", out);
      }
      // White space between values at the same offsets.
      std::string spaced = "[\"" + before + "\"" + std::string(at % 4 + 1, " \t\r\n"[at % 4]) +
                           ",\r\n\"" + after + "\"]";
      // In `spaced` the run before the comma changes with the offset: one space, two tabs, three
      // carriage returns or four line feeds for at % 4 of 0 to 3. A carriage return and a line
      // feed follow the comma.
      std::string out;
      ASSERT_TRUE(appendCompact(out, spaced));
      ASSERT_EQ("[\"" + before + "\",\"" + after + "\"]", out);
    }
  }
}

TEST(AppendCompact, InvalidAppendsNothing) {
  // {} {} and [1,] start out well and turn out invalid later, so output must not be left behind
  // from the part that was still correct.
  for (const std::string_view bad : {"", "{", "{} {}", "[1,]", "\"a\nb\""}) {
    SCOPED_TRACE(printable(bad));
    std::string out = "x";
    EXPECT_FALSE(appendCompact(out, bad));
    EXPECT_FALSE(appendStripped(out, bad));
    EXPECT_EQ("x", out);
  }
}

// Parses and writes in one step. No JSON text begins with <, so the marker for a refused text
// cannot be confused with written output.
std::string reencode(std::string_view text) {
  const std::optional<tree> t = tree::parse(text);
  if (!t) return "<absent>";
  std::string out;
  t->write(out);
  return out;
}

TEST(Tree, GenericReencoding) {
  const stringCase cases[] = {
      {"{\"b\":1.0,\"a\":\"x\",\"a\":\"z\"}", "{\"a\":\"z\",\"b\":1}"},
      {" { \"k\" : [ 1 , 2.50 ] } ", "{\"k\":[1,2.5]}"},
      {"null", "null"},
      {"true", "true"},
      {"[false,null,{}]", "[false,null,{}]"},
      {"\"\\u0061\\/<\"", "\"a/\\u003c\""},
      {"\"\\ud800\xFF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"\\u0062\":1,\"a\":{\"d\":1,\"c\":2},\"B\":3}",
       "{\"B\":3,\"a\":{\"c\":2,\"d\":1},\"b\":1}"},
      // Names sort by unsigned bytes: non-ASCII after ASCII.
      {"{\"\xC3\xA9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"a\":1,\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":[2]}"},
      // Names are matched exactly after decoding: "a" and "\u0061" are one
      // name, "A" is another.
      {"{\"a\":1,\"A\":2,\"\\u0061\":3}", "{\"A\":2,\"a\":3}"},
      {"{\"x\":{\"b\":[{\"d\":1,\"c\":2}],\"a\":null}}",
       "{\"x\":{\"a\":null,\"b\":[{\"c\":2,\"d\":1}]}}"},
      {"[\"\xE2\x80\xA8\\u2029&\",\"\\u0000\\u001F\"]",
       "[\"\\u2028\\u2029\\u0026\",\"\\u0000\\u001f\"]"},
      {"{\"\\n\":\"\\ud83d\\ude00\"}", "{\"\\n\":\"\xF0\x9F\x98\x80\"}"},
      {"\"\\ud800\\udc00\\udc00\"", "\"\xF0\x90\x80\x80\xEF\xBF\xBD\""},
      {"[1,[2,[3,[]]],{}]", "[1,[2,[3,[]]],{}]"},
      {"[1e400]", "<absent>"},
      {"{\"a\":-1e400}", "<absent>"},
      {"{", "<absent>"},
      {"", "<absent>"},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.written, reencode(c.text));
  }
}

TEST(Tree, NumbersKeepTheirValue) {
  // The test is whether the shortest digits denote the same decimal value as the text, not whether
  // the double is exact. 1 with 23 zeros becomes 1e+23 although no double equals it. 2e-324 rounds
  // to 0, which is another value, so the text stays; 0e400 really is zero and becomes 0.
  const stringCase cases[] = {
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"1E2", "100"},
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"0", "0"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"100e-2", "1"},
      {"0.5e1", "5"},
      {"123456789012345678", "123456789012345678"},  // the double is ...680
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740993"},
      {"12345678901234567890", "12345678901234567890"},
      {"0.10000000000000000001", "0.10000000000000000001"},
      {"1e-400", "1e-400"},
      {"-1e-400", "-1e-400"},
      {"0e400", "0"},
      {"1.5e-10", "1.5e-10"},
      {"17976931348623157e292", "1.7976931348623157e+308"},
      {"1.5e0", "1.5"},
      {"15e-1", "1.5"},
      {"0.00", "0"},
      {"-0e5", "-0"},
      {"1e-7", "1e-7"},
      {"1E+21", "1e+21"},
      {"100000000000000000000000", "1e+23"},  // the double's digits are 1e23
      {"-12.500e1", "-125"},
      {"5e-324", "5e-324"},
      {"4.9406564584124654e-324", "4.9406564584124654e-324"},
      {"2e-324", "2e-324"},
      {"0.1", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.30000000000000000", "0.3"},
      {"1e-99999999999999999999", "1e-99999999999999999999"},
      {"0e99999999999999999999", "0"},
      {"-32700", "-32700"},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Wrapping the number in an array makes sure the end of a number is found at a bracket and not
    // just at the end of the text.
    EXPECT_EQ(std::string("[") + std::string(c.written) + "]",
              reencode(std::string("[") + std::string(c.text) + "]"));
  }
  EXPECT_EQ("{\"id\":9007199254740993,\"x\":12345678901234567890}",
            reencode("{\"x\":12345678901234567890,\"id\":9007199254740993}"));
}

TEST(Tree, MembersAndRawValues) {
  std::optional<tree> t = tree::parse(
      "{\"params\":{\"name\":\"t\",\"_meta\":{\"old\":1}},\"id\":7}");
  ASSERT_TRUE(t);
  EXPECT_EQ(tree::type::object, t->typeOf(t->root()));
  const std::optional<tree::node> params = t->member(t->root(), "params");
  ASSERT_TRUE(params);
  EXPECT_EQ(tree::type::object, t->typeOf(*params));
  // Lookup in the tree is exact, unlike nameMatches, which would accept the capital.
  EXPECT_FALSE(t->member(t->root(), "Params"));
  ASSERT_TRUE(t->member(t->root(), "id"));
  EXPECT_EQ(tree::type::number, t->typeOf(*t->member(t->root(), "id")));
  EXPECT_EQ(tree::type::string, t->typeOf(*t->member(*params, "name")));

  // _meta already holds the member old. The new object replaces it completely, so old must be gone
  // from the output below.
  const tree::node meta = t->setEmptyObject(*params, "_meta");
  EXPECT_EQ(tree::type::object, t->typeOf(meta));
  // z is set before a, yet a must be written first: the order comes from the names and not from
  // the calls. The second value for a replaces the first instead of adding another member.
  t->setRaw(meta, "z", "{\"name\":\"a\"}");
  t->setRaw(meta, "a", "[1,2.50]");
  t->setRaw(meta, "a", "true");
  EXPECT_EQ(tree::type::raw, t->typeOf(*t->member(meta, "z")));
  std::string out;
  t->write(out);
  EXPECT_EQ(
      "{\"id\":7,\"params\":{\"_meta\":{\"a\":true,\"z\":{\"name\":\"a\"}},"
      "\"name\":\"t\"}}",
      out);
}

TEST(Tree, LookupsOnOtherNodes) {
  std::optional<tree> t = tree::parse("[{\"a\":1}]");
  ASSERT_TRUE(t);
  EXPECT_EQ(tree::type::array, t->typeOf(t->root()));
  EXPECT_FALSE(t->member(t->root(), "a"));
  // A number that belongs to no node is answered with null and with no member, so such lookups
  // need no check beforehand.
  EXPECT_EQ(tree::type::null, t->typeOf(12345));
  EXPECT_FALSE(t->member(12345, "a"));

  std::optional<tree> scalar = tree::parse(" \"<x>\" ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(tree::type::string, scalar->typeOf(scalar->root()));
  std::string out;
  scalar->write(out);
  EXPECT_EQ("\"\\u003cx\\u003e\"", out);
}

TEST(Tree, NewMemberInAnEmptyObject) {
  std::optional<tree> t = tree::parse("{}");
  ASSERT_TRUE(t);
  // The returned node is used at once for two further members, so it has to stay usable while the
  // tree grows.
  const tree::node params = t->setEmptyObject(t->root(), "params");
  t->setRaw(params, "b", "2");
  t->setRaw(params, "a", "1");
  std::string out;
  t->write(out);
  EXPECT_EQ("{\"params\":{\"a\":1,\"b\":2}}", out);
}

TEST(DeepValues, WorkOnASmallStack) {
  const std::string arrays = nested(maxDepth, "1");
  const std::string objects = nestedObjects(maxDepth);
  const std::string tooDeep = nested(maxDepth + 1);
  // Each result starts with the opposite of what is expected, or empty, so a step that did not run
  // shows as a failure. The expectations stand after the callback, which only gathers results.
  bool validArrays = false, validObjects = false, invalid = true;
  bool compacted = false, stripped = false, parsed = false, parsedObjects = false;
  std::string compactOut, treeOut, objectTreeOut, readerValue;
  std::size_t listSize = 0;
  runOnSmallStack([&] {
    validArrays = isValid(arrays);
    validObjects = isValid(objects);
    invalid = isValid(tooDeep);
    compacted = appendCompact(compactOut, arrays);
    std::string s;
    stripped = appendStripped(s, objects);
    {
      // The inner block ends the tree's life before the callback returns, so destroying 10000
      // levels also happens on the small stack. A destructor that recursed per level would show up
      // here.
      std::optional<tree> t = tree::parse(arrays);
      parsed = t.has_value();
      if (t) t->write(treeOut);
    }
    {
      std::optional<tree> t = tree::parse(objects);
      parsedObjects = t.has_value();
      if (t) t->write(objectTreeOut);
    }
    objectReader r(objects);
    std::string name;
    std::string_view value;
    // Reading one member makes the reader find the end of a value 9999 levels deep, which must not
    // recurse either.
    if (r.next(name, value)) readerValue = value;
    std::vector<std::string_view> list;
    bool present = false;
    if (readRawList(arrays, list, present)) listSize = list.size();
  });
  EXPECT_TRUE(validArrays);
  EXPECT_TRUE(validObjects);
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(compacted);
  // The input has no white space and nothing to escape, so compacting must give it back unchanged.
  // The tree's output equals its input for the same reason, with a single member per object
  // leaving nothing to sort.
  EXPECT_EQ(arrays, compactOut);
  EXPECT_TRUE(stripped);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(arrays, treeOut);
  EXPECT_TRUE(parsedObjects);
  EXPECT_EQ(objects, objectTreeOut);
  // The value of the outermost member is the same chain with one level less.
  EXPECT_EQ(nestedObjects(maxDepth - 1), readerValue);
  // The outermost array holds one element, however deep that element goes.
  EXPECT_EQ(1u, listSize);
}

}  // namespace
}  // namespace quzel::json
