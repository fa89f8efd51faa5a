// The validity test and the readers.
#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "json/json.h"
#include "json/scanner.h"
#include "text/text.h"

namespace quzel::json {

namespace detail {
namespace {

// Reads JSON text in place, without building a tree. A scan first decides whether a text is valid;
// the readers then step through an object or array and give names decoded and values as views into
// the caller's text, which must therefore outlive them. Decoding and number conversion check
// little themselves and rely on a scan having accepted the bytes. A validText records that such a
// scan has passed, so functions taking one skip it. The read functions that fill a caller's
// variable write to it only on success.
unsigned hexValue(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  // Setting bit 0x20 turns an upper case letter into its lower case one, so 'B' and 'b' both give
  // 98 - 97 + 10 = 11.
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// U+FFFD in UTF-8, written in place of ill-formed raw bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Skips ASCII bytes other than the reverse solidus.
const char* skipAsciiWithoutEscapes(const char* p, const char* end) {
#if QUZEL_JSON_SSE2
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The mask takes the top bit of each byte: non-ASCII bytes have it set already, and the
    // comparison sets it for a backslash. A first backslash at offset 5 makes bit 5 the lowest one
    // set, so the result is p + 5.
    const int stops = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, backslash)));
    if (stops != 0) return p + std::countr_zero(static_cast<unsigned>(stops));
    p += 16;
  }
#endif
  while (p != end && byteAt(p) < 0x80 && *p != '\\') ++p;
  // Also reached with fewer than 16 bytes left, which the loop above finishes one at a time so
  // that nothing past end is loaded.
  return p;
}

}  // namespace

// The four bytes at p must exist and be hex digits; nothing is checked here. "20AC" gives 0x20AC.
char32_t readHex4(const char* p) {
  return (hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]);
}

// Surrogates are not refused here, so decodeString replaces them before calling. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void decodeString(std::string_view body, std::string& out) {
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p != end) {
    const char* run = p;
    p = skipAsciiWithoutEscapes(p, end);
    out.append(run, p);
    if (p == end) break;
    if (*p != '\\') {
      // Well-formed sequences are copied as they stand; an ill-formed one becomes a single U+FFFD.
      // Either way p moves on by the length decodeRune reports.
      const text::rune r = text::decodeRune({p, static_cast<std::size_t>(end - p)});
      if (r.valid) {
        out.append(p, r.length);
      } else {
        out += kReplacement;
      }
      p += r.length;
      continue;
    }
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t c = readHex4(p);
        p += 4;
        if (isHighSurrogate(c)) {
          const char32_t low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? readHex4(p + 2) : 0;
          if (isLowSurrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            c = 0xFFFD;
          }
        } else if (isLowSurrogate(c)) {
          c = 0xFFFD;
        }
        appendUtf8(out, c);
        break;
      }
      default:  // ", \ and /
        out += escaped;
        break;
    }
  }
}

// Gives the value as 0.DIGITS times ten to the exponent, with no zeros at either end of the
// digits. "12.50" becomes "125" with exponent 2, and "0.005" becomes "5" with exponent -2.
decimal toDecimal(std::string_view number) {
  decimal d;
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::int64_t point = 0;
  bool fraction = false;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      // Leading zeros are not stored, but those after the point still lower the exponent.
      if (d.digits.empty() && c == '0') {
        if (fraction) --point;
        continue;
      }
      d.digits += c;
      if (!fraction) ++point;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
      negativeExponent = number[i] == '-';
      ++i;
    }
    // Saturates far beyond any double's range, so that no spelling can
    // overflow the arithmetic.
    constexpr std::int64_t kLimit = std::int64_t{1} << 40;
    for (; i < number.size(); ++i) {
      // Clamping at every step keeps the product below 2^44, well inside 64 bits, however many
      // digits follow.
      exponent = std::min(exponent * 10 + (number[i] - '0'), kLimit);
    }
    if (negativeExponent) exponent = -exponent;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Any spelling of zero ends here with a fresh decimal, so neither its sign nor its exponent is
  // carried over.
  if (d.digits.empty()) return decimal{};
  d.exponent = point + exponent;
  return d;
}

// Overflow fails and leaves out alone; underflow succeeds with a zero of the number's sign.
bool readNumber(std::string_view number, double& out) {
  // fast_float rounds exactly, whatever the C locale, as std::from_chars
  // would; unlike it, it builds with every standard library.
  double value = 0;
  const auto [ptr, ec] =
      fast_float::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc{}) {
    // Releases before 4 report neither overflow nor underflow: they give
    // an infinity or a zero of the number's sign.
    if (std::isinf(value)) return false;
    out = value;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Later releases report underflow and overflow alike; only a magnitude of
  // at least 1 can overflow.
  const decimal d = toDecimal(number);
  // The value is 0.DIGITS times ten to the exponent, so an exponent of 1 or more means a magnitude
  // of at least 1. "1e400" has exponent 401 and fails; "1e-400" has -399 and becomes zero.
  if (d.exponent >= 1) return false;
  out = d.negative ? -0.0 : 0.0;
  return true;
}

}  // namespace detail

using namespace detail;

// One value must be followed by nothing but white space, which is why "1 2" fails although its
// first value scans.
bool isValid(std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* p = scanValue(text.data(), end);
  return p != nullptr && skipWhitespace(p, end) == end;
}

std::optional<validText> validate(std::string_view text) {
  if (!isValid(text)) return std::nullopt;
  return validText(text);
}

// The string is moved only after the test passes, so on failure the caller still has its text.
std::optional<validString> takeIfValid(std::string&& text) {
  if (!isValid(text)) return std::nullopt;
  return validString(std::move(text));
}

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Looks at the first byte only and skips no white space, so callers trim first. Empty input counts
// as null, and any byte not listed counts as a number.
kind kindOf(std::string_view value) {
  if (value.empty()) return kind::null;
  switch (value.front()) {
    case 'n':
      return kind::null;
    case 't':
    case 'f':
      return kind::boolean;
    case '"':
      return kind::string;
    case '[':
      return kind::array;
    case '{':
      return kind::object;
    default:
      return kind::number;
  }
}

// For anything but an object rest_ is not set here, and next has no member to give.
objectReader::objectReader(std::string_view object) {
  object = trimWhitespace(object);
  if (!object.empty() && object.front() == '{') rest_ = object.substr(1);
}

// On false, name and value are left as they were. Only the member being read is scanned, so an
// error further on shows up in a later call.
bool objectReader::next(std::string& name, std::string_view& value) {
  const char* const end = rest_.data() + rest_.size();
  const char* p = skipWhitespace(rest_.data(), end);
  if (p != end && *p == ',') p = skipWhitespace(p + 1, end);
  // Cleared before any check, so that every failing return also ends the reader; only a complete
  // member sets it again.
  rest_ = {};
  if (p == end || *p != '"') return false;
  const char* nameEnd = scanString(p + 1, end);
  if (nameEnd == nullptr) return false;
  const char* colon = skipWhitespace(nameEnd, end);
  if (colon == end || *colon != ':') return false;
  const char* start = skipWhitespace(colon + 1, end);
  const char* valueEnd = scanValue(start, end);
  if (valueEnd == nullptr) return false;
  name.clear();
  // nameEnd lies just past the closing quote, hence the 1 taken off: for "id" with its quotes,
  // nameEnd is p + 4 and the body is 2 bytes.
  decodeString({p + 1, static_cast<std::size_t>(nameEnd - 1 - (p + 1))}, name);
  value = {start, static_cast<std::size_t>(valueEnd - start)};
  rest_ = {valueEnd, static_cast<std::size_t>(end - valueEnd)};
  return true;
}

namespace {

// The walk's events turned into the members of an object and of its
// members' objects. A value ends with a scalar or with the close of what it
// opened; it is a member's value when the level it stands in is an object,
// and one of those told when the outermost level is an object too.
struct twoLevelMembers {
  explicit twoLevelMembers(const memberVisitor& v) : visit(v) {}

  const memberVisitor& visit;
  int depth = 0;                       // levels open
  // Slot 0 goes unused, so that depth can index these arrays directly.
  std::array<bool, 3> isObject{};      // of levels 1 and 2
  std::array<std::string, 3> name;     // of the member whose value is read at levels 1 and 2
  std::array<const char*, 3> value{};  // where that value starts

  bool scalar(const char*, const char* end) { return ended(end); }
  bool open(bool object, const char*) {
    ++depth;
    if (depth <= 2) isObject[depth] = object;
    return true;
  }
  // The start is kept until ended learns where the value stops. Members of an object inside an
  // array are recorded too, but ended does not tell them.
  bool member(const char* body, const char* bodyEnd, const char* start) {
    if (depth <= 2) {
      name[depth].clear();
      decodeString({body, static_cast<std::size_t>(bodyEnd - body)}, name[depth]);
      value[depth] = start;
    }
    return true;
  }
  bool close(bool, const char* after) {
    // Leaving the level first makes the closed container a value of the level around it. In
    // {"p":{"q":1}}, q is told at depth 2 and then p at depth 1.
    --depth;
    return ended(after);
  }
  bool ended(const char* end) {
    // Depth 0 is the outermost value itself, which is no member. Testing isObject[1] as well keeps
    // the x of [{"x":1}] from being told.
    if (depth >= 1 && depth <= 2 && isObject[1] && isObject[depth]) {
      visit(depth, name[depth], {value[depth], static_cast<std::size_t>(end - value[depth])});
    }
    return true;
  }
};

}  // namespace

bool readMembers(validText object, const memberVisitor& visit) {
  const std::string_view text = object.text();
  const char* const end = text.data() + text.size();
  const char* const root = skipWhitespace(text.data(), end);
  if (root == end || *root != '{') return false;
  twoLevelMembers members(visit);
  walkValue<false>(root, end, members);
  return true;
}

// Tests and tells in a single pass, so members may already have been told when the text turns out
// invalid: {"a":1} x tells a and then gives nullopt. Callers must drop what they gathered in that
// case. A valid text that is no object is returned with nothing told.
std::optional<validText> readMembersIfValid(std::string_view text, const memberVisitor& visit) {
  const char* const end = text.data() + text.size();
  twoLevelMembers members(visit);
  const char* const p = walkValue<true>(text.data(), end, members);
  if (p == nullptr || skipWhitespace(p, end) != end) return std::nullopt;
  return validText(text);
}

arrayReader::arrayReader(std::string_view array) {
  array = trimWhitespace(array);
  if (!array.empty() && array.front() == '[') rest_ = array.substr(1);
}

bool arrayReader::next(std::string_view& element) {
  const char* const end = rest_.data() + rest_.size();
  const char* p = skipWhitespace(rest_.data(), end);
  if (p != end && *p == ',') p = skipWhitespace(p + 1, end);
  // As in objectReader, the end of the array and any failure leave the reader exhausted.
  rest_ = {};
  if (p == end || *p == ']') return false;
  const char* elementEnd = scanValue(p, end);
  if (elementEnd == nullptr) return false;
  element = {p, static_cast<std::size_t>(elementEnd - p)};
  rest_ = {elementEnd, static_cast<std::size_t>(end - elementEnd)};
  return true;
}

// Compares without regard to case, walking field byte by byte. The name may be longer in bytes,
// since a folding character beyond ASCII takes two or three bytes for one letter.
bool nameMatches(std::string_view name, std::string_view field) {
  if (name == field) return true;
  const auto lower = [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
  };
  std::size_t i = 0;
  for (const char f : field) {
    if (i == name.size()) return false;
    const unsigned char wanted = lower(static_cast<unsigned char>(f));
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      if (lower(b) != wanted) return false;
      ++i;
      continue;
    }
    // Under simple case folding only these two characters beyond ASCII fold
    // to an ASCII letter.
    const text::rune r = text::decodeRune(name.substr(i));
    const bool folds = r.valid && ((r.codePoint == 0x17F && wanted == 's') ||
                                   (r.codePoint == 0x212A && wanted == 'k'));
    if (!folds) return false;
    i += r.length;
  }
  // Bytes left over in the name mean no match, as with "ids" against "id".
  return i == name.size();
}

// A null succeeds and keeps out as it was. The validity test comes first: it rules out empty input
// before front() is called and malformed escapes before decodeString runs.
bool readText(std::string_view value, std::string& out) {
  value = trimWhitespace(value);
  if (!isValid(value)) return false;
  if (value.front() == 'n') return true;
  if (value.front() != '"') return false;
  out.clear();
  decodeString(value.substr(1, value.size() - 2), out);
  return true;
}

bool readDouble(std::string_view value, double& out) {
  value = trimWhitespace(value);
  if (!isValid(value)) return false;
  switch (kindOf(value)) {
    case kind::null:
      return true;
    case kind::number:
      return readNumber(value, out);
    default:
      return false;
  }
}

// The elements are views into value. On failure neither out nor present is touched; null empties
// out and clears present, which tells it from an empty array.
bool readRawList(std::string_view value, std::vector<std::string_view>& out, bool& present) {
  value = trimWhitespace(value);
  if (!isValid(value)) return false;
  const kind k = kindOf(value);
  if (k != kind::null && k != kind::array) return false;
  out.clear();
  present = k == kind::array;
  arrayReader elements(present ? value : std::string_view{});
  std::string_view element;
  while (elements.next(element)) out.push_back(element);
  return true;
}

bool readRawList(validText value, std::vector<validText>& out, bool& present) {
  const std::string_view text = trimWhitespace(value.text());
  const kind k = kindOf(text);
  if (k != kind::null && k != kind::array) return false;
  out.clear();
  present = k == kind::array;
  arrayReader elements(present ? text : std::string_view{});
  std::string_view element;
  while (elements.next(element)) out.push_back(validText(element));
  return true;
}

}  // namespace quzel::json
