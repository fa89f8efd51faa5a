/*
 * Checks, reads and writes JSON text held in memory. Validation and the readers rest on scanValue,
 * which finds where a value ends without building anything; objectReader and arrayReader call it
 * to step through a container, handing out views into the caller's bytes. String bodies are
 * decoded to UTF-8 by decodeString and written back by appendString, while numbers go through
 * readNumber and appendDouble. tree::parse validates first and then walks the text again with few
 * checks, storing values in one vector where they refer to each other by index. Members are kept
 * sorted by name, which lookup, insertion and output all depend on.
 */
#include "json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "text/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quzel::json {

namespace {

using byteTable = std::array<bool, 256>;

// Goes through unsigned char because plain char may be signed: a byte such as 0xE2 would otherwise
// become a negative table index.
unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

// These four are the only white space JSON allows, so the locale-dependent std::isspace would
// accept too much.
bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives `end` when nothing but white space is left, so callers compare with `end` before they read
// the byte.
const char* skipWhitespace(const char* p, const char* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

// Bytes of a string's body that end a run of plain bytes while scanning.
constexpr byteTable kStringStop = [] {
  byteTable t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Multiplying kOnes by a byte value repeats it in all eight bytes: kOnes * 0x22 is
// 0x2222222222222222.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Marks the bytes of `w` that are a quote, a reverse solidus or below 0x20.
// A marked byte may be a false hit only when a true hit lies below it, so the
// lowest mark is always exact.
std::uint64_t stringStops(std::uint64_t w) {
  // The exclusive or turns each matching byte into zero, which reduces the search for a given
  // character to a search for zero bytes.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Subtracting one from a zero byte sets its high bit, and the `& ~` term drops bytes whose high
  // bit was set before. A quote becomes 0x00, then 0xFF, and is marked; 'A' becomes 0x63, then
  // 0x62, and is not. A borrow causes the false hits: 0x23 just above a quote becomes 0x01, loses
  // two and is marked as well.
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHighBits;
}

// Skips the bytes of a string body that need no attention, sixteen or eight
// at a time: the validity test runs on every input line, and most of a
// message's bytes lie inside strings.
[[gnu::always_inline]] inline const char* skipPlainStringBytes(const char* p,
                                                           const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned byte comparison, so the minimum stands in for it: min(v, 0x1F) equals v
    // exactly when v is at most 0x1F. Bytes from 0x80 up are therefore not taken for controls.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        control);
    // Bit i of the mask belongs to byte i, so the count of trailing zeros is the offset of the
    // first stop. The count is taken only for a non-zero mask.
    if (const int mask = _mm_movemask_epi8(stops)) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  // The lowest mark is the earliest byte in memory only on a little-endian machine; elsewhere the
  // byte loop below does this work.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      // The copy allows a load from any address without breaking alignment or aliasing rules.
      std::memcpy(&w, p, 8);
      if (const std::uint64_t stops = stringStops(w)) {
        // A mark sits in the top bit of its byte, at 8k + 7, so the division gives k: a stop in
        // the third byte sets bit 23, and 23 / 8 is 2.
        return p + std::countr_zero(stops) / 8;
      }
      p += 8;
    }
  }
  while (p != end && !kStringStop[byteAt(p)]) ++p;
  return p;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// `p` is just after the opening quote. Gives the position after the closing
// quote, or nullptr when the string is not well-formed.
[[gnu::always_inline]] inline const char* scanString(const char* p, const char* end) {
  for (;;) {
    // Bytes from 0x80 up pass without a UTF-8 check; decodeString replaces malformed sequences
    // later.
    p = skipPlainStringBytes(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    // At this point a byte other than a reverse solidus is a raw control character, which JSON
    // forbids in strings. A reverse solidus needs at least one byte after it before p[1] may be
    // read.
    if (*p != '\\' || end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        // Only the form of the escape is checked, all six bytes of it. An unpaired surrogate is
        // accepted here and becomes U+FFFD when decoded.
        if (end - p < 6 || !isHexDigit(p[2]) || !isHexDigit(p[3]) ||
            !isHexDigit(p[4]) || !isHexDigit(p[5])) {
          return nullptr;
        }
        p += 6;
        break;
      default:
        return nullptr;
    }
  }
}

// Takes `end` so that callers can ask about a position that may already be past the last byte.
bool isDigit(const char* p, const char* end) {
  return p != end && *p >= '0' && *p <= '9';
}

const char* skipDigits(const char* p, const char* end) {
  while (isDigit(p, end)) ++p;
  return p;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
const char* scanNumber(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (!isDigit(p, end)) return nullptr;
  // A leading zero stands alone. For "012" the scan stops after the 0, and the caller then refuses
  // the 1 because neither a comma, a closing bracket nor the end of the text follows.
  if (*p == '0') {
    ++p;
  } else {
    p = skipDigits(p, end);
  }
  if (p != end && *p == '.') {
    ++p;
    // At least one digit must follow the point, so "1." is refused here, as "1e" is below.
    if (!isDigit(p, end)) return nullptr;
    p = skipDigits(p, end);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!isDigit(p, end)) return nullptr;
    p = skipDigits(p, end);
  }
  return p;
}

const char* scanLiteral(const char* p, const char* end, std::string_view word) {
  // The length is compared first so that memcmp stays within the text. What follows the word is
  // left to the caller: "truex" passes here and fails at the x.
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// The one validating scanner: reads one value (leading white space allowed)
// and gives the position just after it, or nullptr when the bytes are not a
// valid value. Nesting is tracked in a bit stack on this frame, so the scan
// neither recurses nor allocates.
const char* scanValue(const char* p, const char* end) {
  // Left uninitialised on purpose of the write order explained below; the size is rounded up to
  // whole 64-bit words.
  std::uint64_t objectLevels[(maxDepth + 63) / 64];  // bit d: level d+1
  int depth = 0;
  const auto isObjectLevel = [&](int level) {
    return (objectLevels[level / 64] >> (level % 64)) & 1;
  };
  // `value` expects a value, `member` expects a quoted name, and `close` runs after a complete
  // value to look for a comma, a closing bracket or the end of the scan.
  enum class step { value, member, close };
  step next = step::value;
  for (;;) {
    switch (next) {
      case step::value:
        p = skipWhitespace(p, end);
        if (p == end) return nullptr;
        switch (*p) {
          case '{':
          case '[': {
            // Besides limiting the nesting, this keeps depth / 64 inside objectLevels.
            if (depth == maxDepth) return nullptr;
            const bool isObject = *p == '{';
            const std::uint64_t bit = std::uint64_t{isObject} << (depth % 64);
            // Levels are entered in order, so the first level of a word
            // starts it afresh and no bit is ever read before it is written.
            std::uint64_t& word = objectLevels[depth / 64];
            // Clearing the bit matters when a level is entered again. In `[{},[1]]` the empty
            // object sets bit 1, and the inner array at the same level must reset it, or its `]`
            // would be refused.
            word = depth % 64 == 0 ? bit : (word & ~(std::uint64_t{1} << (depth % 64))) | bit;
            ++depth;
            p = skipWhitespace(p + 1, end);
            if (p == end) return nullptr;
            // An empty container is accepted only here, directly after its opening bracket. After
            // a comma the next state demands a value or a name, so `[1,]` and `{"a":1,}` are
            // refused.
            if (*p == (isObject ? '}' : ']')) {
              ++p;
              --depth;
              next = step::close;
            } else {
              next = isObject ? step::member : step::value;
            }
            continue;
          }
          case '"':
            p = scanString(p + 1, end);
            break;
          case 't':
            p = scanLiteral(p, end, "true");
            break;
          case 'f':
            p = scanLiteral(p, end, "false");
            break;
          case 'n':
            p = scanLiteral(p, end, "null");
            break;
          // Any byte that starts no other kind of value lands here too, and scanNumber refuses it
          // unless it is a digit or a minus sign.
          default:
            p = scanNumber(p, end);
            break;
        }
        if (p == nullptr) return nullptr;
        next = step::close;
        continue;
      case step::member:
        // Both ways into this state have already skipped white space, so the quote must be right
        // here.
        if (p == end || *p != '"') return nullptr;
        p = scanString(p + 1, end);
        if (p == nullptr) return nullptr;
        p = skipWhitespace(p, end);
        if (p == end || *p != ':') return nullptr;
        ++p;
        next = step::value;
        continue;
      case step::close: {
        // The outermost value is complete. White space after it is not consumed, so the position
        // given back is the exact end of the value.
        if (depth == 0) return p;
        p = skipWhitespace(p, end);
        if (p == end) return nullptr;
        const bool isObject = isObjectLevel(depth - 1);
        if (*p == ',') {
          p = skipWhitespace(p + 1, end);
          next = isObject ? step::member : step::value;
        } else if (*p == (isObject ? '}' : ']')) {
          ++p;
          // The state stays `close`, because the container just ended is itself a complete value
          // in its parent.
          --depth;
        } else {
          return nullptr;
        }
        continue;
      }
    }
  }
}

// Expects a character that passed isHexDigit. Digits sort before letters in ASCII, and the 0x20
// bit folds upper case to lower, so 'F' and 'f' both give 15.
unsigned hexValue(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Reads four bytes without a bounds check; scanString or the length test in decodeString has to
// establish that they exist.
char32_t readHex4(const char* p) {
  return (hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) |
         (hexValue(p[2]) << 4) | hexValue(p[3]);
}

// U+FFFD in UTF-8, put in place of each malformed sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Splits the code point into six-bit groups behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. Surrogates are not checked here, so decodeString replaces them before the
// call.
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

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Skips ASCII bytes other than the reverse solidus.
const char* skipAsciiWithoutEscapes(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The mask collects the high bit of each byte. Including `v` itself makes every byte from 0x80
    // up stop the scan, along with the matches for the reverse solidus.
    const int stops = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, backslash)));
    if (stops != 0) return p + std::countr_zero(static_cast<unsigned>(stops));
    p += 16;
  }
#endif
  while (p != end && byteAt(p) < 0x80 && *p != '\\') ++p;
  return p;
}

// Appends the decoded text of a well-formed string body (the bytes between
// the quotes).
void decodeString(std::string_view body, std::string& out) {
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p != end) {
    const char* run = p;
    p = skipAsciiWithoutEscapes(p, end);
    out.append(run, p);
    if (p == end) break;
    if (*p != '\\') {
      // Valid sequences are copied as they are and others replaced. Either way the loop moves on
      // by r.length, so it needs a length of at least one to make progress.
      const text::rune r = text::decodeRune({p, static_cast<std::size_t>(end - p)});
      if (r.valid) {
        out.append(p, r.length);
      } else {
        out += kReplacement;
      }
      p += r.length;
      continue;
    }
    // A well-formed body never ends in a lone reverse solidus, so p[1] exists.
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t c = readHex4(p);
        p += 4;
        if (isHighSurrogate(c)) {
          // Looks ahead for a second escape without consuming it. Zero means there is none, and it
          // can't be mistaken for a low surrogate.
          const char32_t low = end - p >= 6 && p[0] == '\\' && p[1] == 'u'
                                   ? readHex4(p + 2)
                                   : 0;
          if (isLowSurrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            // Only the first escape is replaced. What follows stays in place and is decoded by the
            // next round, so no text is lost.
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

// A number's decimal value as 0.digits x 10^exponent, with no leading or
// trailing zero digit; zero has no digits. Two spellings denote the same
// value exactly when their forms are equal.
struct decimal {
  // As examples, 12.5 is "125" with exponent 2, and 0.00120 is "12" with exponent -2.
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const decimal&) const = default;
};

// `number` must be a valid JSON number (or the output of std::to_chars).
decimal toDecimal(std::string_view number) {
  decimal d;
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') {
    d.negative = true;
    ++i;
  }
  // Counts how far the decimal point lies to the right of the first significant digit; it goes
  // negative when zeros follow the point, as in 0.001, where it is -2.
  std::int64_t point = 0;
  bool fraction = false;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      // Leading zeros are dropped, but those after the point still lower the magnitude. Once a
      // digit is stored, later zeros are kept for the moment, as they may be inner ones.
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
      // Clamping after each digit keeps the product at no more than ten times the limit, well
      // within 64 bits.
      exponent = std::min(exponent * 10 + (number[i] - '0'), kLimit);
    }
    if (negativeExponent) exponent = -exponent;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Zero loses its sign and exponent, so 0, -0 and 0e5 all compare equal. Trailing zeros can be
  // removed without adjusting the exponent because it is measured from the front: 1200 is "12"
  // with exponent 4.
  if (d.digits.empty()) return decimal{};
  d.exponent = point + exponent;
  return d;
}

// Reads a valid JSON number into the nearest double; false when that is
// infinite. A value too small for a double reads as zero of its sign.
bool readNumber(std::string_view number, double& out) {
  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc{}) {
    out = value;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // std::from_chars reports underflow and overflow alike; only a magnitude
  // of at least 1 can overflow.
  const decimal d = toDecimal(number);
  // 1e400 has the form 0.1 x 10^401 and is refused; 1e-400 has exponent -399 and becomes zero.
  if (d.exponent >= 1) return false;
  out = d.negative ? -0.0 : 0.0;
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Printable ASCII that appendString copies unchanged.
constexpr byteTable kPlainText = [] {
  byteTable t{};
  // The range takes in 0x7F, which JSON lets stand unescaped; the vector test in skipPlainText
  // agrees with it.
  for (int i = 0x20; i < 0x80; ++i) t[i] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Skips the bytes that appendString copies unchanged without a look at
// their neighbours: printable ASCII other than ", \\, <, > and &.
const char* skipPlainText(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // A signed comparison catches the controls and every byte from 0x80 up.
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_or_si128(is('"'), is('\\'))),
        _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
    if (const int mask = _mm_movemask_epi8(stops)) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p != end && kPlainText[byteAt(p)]) ++p;
  return p;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      return;
  }
}

// Gives the escape for U+2028 or U+2029 when `p` starts with one, else empty.
std::string_view lineSeparatorEscape(const char* p, const char* end) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so two bytes decide the family and the
  // third picks the character.
  if (end - p < 3 || byteAt(p) != 0xE2 || byteAt(p + 1) != 0x80) return {};
  if (byteAt(p + 2) == 0xA8) return "\\u2028";
  if (byteAt(p + 2) == 0xA9) return "\\u2029";
  return {};
}

// Bytes inside strings that end a run of copied bytes, with and without the
// escaping of <, >, & and the line separators.
constexpr byteTable kStrippedStop = [] {
  byteTable t{};
  // Control characters need no entry, since the callers check validity first and a valid string
  // holds none in raw form.
  t['"'] = t['\\'] = true;
  return t;
}();
constexpr byteTable kCompactStop = [] {
  byteTable t = kStrippedStop;
  // 0xE2 is the lead byte of both line separators but also of many other characters, so a stop
  // there is only a candidate for lineSeparatorEscape to decide.
  t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}();

// Skips the bytes inside a string that are copied as they are.
template <bool escape>
const char* skipCopiedStringBytes(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i stops = _mm_or_si128(is('"'), is('\\'));
    if constexpr (escape) {
      // These tests must name the same bytes as kCompactStop, or the result would depend on where
      // a byte falls in a block.
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_or_si128(is('<'), is('>')),
                                               _mm_or_si128(is('&'), is('\xE2'))));
    }
    if (const int mask = _mm_movemask_epi8(stops)) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  const byteTable& stop = escape ? kCompactStop : kStrippedStop;
  while (p != end && !stop[byteAt(p)]) ++p;
  return p;
}

// Copies a valid value without the white space outside its strings. Bytes
// are appended in long runs that break only where a byte is dropped or
// replaced, so compact input is copied in one piece.
template <bool escape>
void appendWithoutWhitespace(std::string& out, std::string_view value) {
  // Enough room unless something is escaped, as `<` grows from one byte to six. `value` must not
  // point into `out`, because this call may move the buffer.
  out.reserve(out.size() + value.size());
  const char* p = value.data();
  const char* const end = p + value.size();
  const char* copied = p;  // bytes before this one are in `out`
  while (p != end) {
    if (isWhitespace(*p)) {
      // For `{"a": "<"}` the run `{"a":` is flushed here, the space is dropped and a new run
      // starts at the quote. The escape breaks that run once more, and the rest is flushed after
      // the loop.
      out.append(copied, p);
      p = skipWhitespace(p, end);
      copied = p;
      continue;
    }
    if (*p++ != '"') continue;
    for (;;) {
      p = skipCopiedStringBytes<escape>(p, end);
      if (p == end) break;
      if (*p == '"') {
        ++p;
        break;
      }
      if (*p == '\\') {
        p += 2;
        continue;
      }
      std::string_view replacement;
      std::size_t length = 1;
      switch (*p) {
        case '<': replacement = "\\u003c"; break;
        case '>': replacement = "\\u003e"; break;
        case '&': replacement = "\\u0026"; break;
        // Only 0xE2 gets here. Without escaping, the scan stops at nothing but quotes and reverse
        // solidi, both handled above.
        default:
          replacement = lineSeparatorEscape(p, end);
          length = 3;
          break;
      }
      if (replacement.empty()) {
        // Some other character starting with 0xE2: it stays in the current run, and its remaining
        // bytes are not stops.
        ++p;
        continue;
      }
      out.append(copied, p);
      out += replacement;
      p += length;
      copied = p;
    }
  }
  out.append(copied, p);
}

}  // namespace

bool isValid(std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* p = scanValue(text.data(), end);
  // White space may follow the value but nothing else may, so `1 2` is invalid. Empty text is
  // invalid too, as scanValue needs a value.
  return p != nullptr && skipWhitespace(p, end) == end;
}

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Judges by the first byte alone and checks nothing. White space must be trimmed first, since a
// leading space would be reported as a number.
kind kindOf(std::string_view value) {
  if (value.empty()) return kind::null;
  switch (value.front()) {
    case 'n': return kind::null;
    case 't':
    case 'f': return kind::boolean;
    case '"': return kind::string;
    case '[': return kind::array;
    case '{': return kind::object;
    default: return kind::number;
  }
}

objectReader::objectReader(std::string_view object) {
  object = trimWhitespace(object);
  // Anything but an object leaves the reader with nothing to read, so the first call of next()
  // gives false.
  if (!object.empty() && object.front() == '{') rest_ = object.substr(1);
}

bool objectReader::next(std::string& name, std::string_view& value) {
  const char* const end = rest_.data() + rest_.size();
  const char* p = skipWhitespace(rest_.data(), end);
  if (p != end && *p == ',') p = skipWhitespace(p + 1, end);
  // Cleared before the checks and set again only on success, so once a call has given false all
  // later ones do as well. False covers both the end and malformed input; check isValid first
  // where the difference matters.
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
  // nameEnd lies after the closing quote, so one byte comes off at each side: `"id"` spans four
  // bytes and its body two.
  decodeString({p + 1, static_cast<std::size_t>(nameEnd - 1 - (p + 1))}, name);
  // The value is a view of the raw bytes, not yet decoded, and lives only as long as the text
  // given to the constructor.
  value = {start, static_cast<std::size_t>(valueEnd - start)};
  rest_ = {valueEnd, static_cast<std::size_t>(end - valueEnd)};
  return true;
}

arrayReader::arrayReader(std::string_view array) {
  array = trimWhitespace(array);
  if (!array.empty() && array.front() == '[') rest_ = array.substr(1);
}

bool arrayReader::next(std::string_view& element) {
  const char* const end = rest_.data() + rest_.size();
  const char* p = skipWhitespace(rest_.data(), end);
  if (p != end && *p == ',') p = skipWhitespace(p + 1, end);
  // Follows the same rule as objectReader::next: the remainder is restored only after an element
  // was read in full.
  rest_ = {};
  if (p == end || *p == ']') return false;
  const char* elementEnd = scanValue(p, end);
  if (elementEnd == nullptr) return false;
  element = {p, static_cast<std::size_t>(elementEnd - p)};
  rest_ = {elementEnd, static_cast<std::size_t>(end - elementEnd)};
  return true;
}

// Compares without regard to ASCII case. A `field` with bytes beyond ASCII can match only through
// the exact comparison on the first line.
bool nameMatches(std::string_view name, std::string_view field) {
  if (name == field) return true;
  const auto lower = [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
  };
  std::size_t i = 0;
  for (const char f : field) {
    // The two positions advance separately, because one character of `name` may take two or three
    // bytes and still match a single byte of `field`.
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
  // Refuses a name that goes on after the whole field has matched.
  return i == name.size();
}

bool readText(std::string_view value, std::string& out) {
  value = trimWhitespace(value);
  if (!isValid(value)) return false;
  // Null counts as success and leaves `out` as it was, so a caller's default survives. A valid
  // value starting with n can only be null.
  if (value.front() == 'n') return true;
  if (value.front() != '"') return false;
  out.clear();
  decodeString(value.substr(1, value.size() - 2), out);
  return true;
}

// Null succeeds without touching `out`, and a failure leaves it untouched too, including a number
// too large for a double.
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

// Null gives an empty list with `present` false, while `[]` gives an empty list with `present`
// true. On failure neither output is changed. The elements are views into the bytes of `value`.
bool readRawList(std::string_view value, std::vector<std::string_view>& out,
                 bool& present) {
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

void appendString(std::string& out, std::string_view text) {
  // A lower bound for the final size, counting the two quotes; escapes may still make the string
  // grow. `text` must not point into `out`, whose buffer may move.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    p = skipPlainText(p, end);
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = byteAt(p);
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      } else {
        appendEscapedAscii(out, c);
      }
      ++p;
      continue;
    }
    const text::rune r =
        text::decodeRune({p, static_cast<std::size_t>(end - p)});
    if (!r.valid) {
      // Malformed UTF-8 is written as an escape, so the output stays valid whatever bytes come in.
      out += "\\ufffd";
    } else if (r.codePoint == 0x2028) {
      out += "\\u2028";
    } else if (r.codePoint == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(p, r.length);
    }
    p += r.length;
  }
  out += '"';
}

void appendDouble(std::string& out, double x) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from std::to_chars in scientific
  // form, d.ddde[+-]XX; they are then laid out in the plain or exponent form.
  char buffer[32];
  // The sign is left out here and written separately below. A double needs at most 17 digits in
  // shortest form, so both buffers have room to spare.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                    std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = sci.find('e');
  char digits[24];
  std::size_t count = 0;
  for (const char c : sci.substr(0, e)) {
    // Dropping the point leaves bare digits whose first one has the weight 10^exponent: 1.25e-03
    // gives "125" and -3.
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const bool negativeExponent = sci[e + 1] == '-';
  for (const char c : sci.substr(e + 2)) exponent = exponent * 10 + (c - '0');
  if (negativeExponent) exponent = -exponent;

  if (x < 0) out += '-';
  const double magnitude = std::fabs(x);
  // Within these bounds the plain form is used; outside them the exponent form follows at the end.
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent < 0) {
      out += "0.";
      // "125" with exponent -3 needs two zeros after the point: 0.00125.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else if (count <= static_cast<std::size_t>(exponent) + 1) {
      out.append(digits, count);
      // An integer: "15" with exponent 3 is padded with two zeros to 1500.
      out.append(static_cast<std::size_t>(exponent) + 1 - count, '0');
    } else {
      // The point falls among the digits: "125" with exponent 1 splits into 12 and 5, giving 12.5.
      out.append(digits, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out.append(digits + exponent + 1, count - static_cast<std::size_t>(exponent) - 1);
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, count - 1);
  }
  out += 'e';
  out += negativeExponent ? '-' : '+';
  // Going through the integer drops the padding zero of std::to_chars, so 1e-07 is written as
  // 1e-7.
  out += std::to_string(negativeExponent ? -exponent : exponent);
}

// Nothing is appended when the value is invalid, since the check comes before the first write.
bool appendCompact(std::string& out, std::string_view value) {
  if (!isValid(value)) return false;
  appendWithoutWhitespace<true>(out, value);
  return true;
}

// Unlike appendCompact, this leaves <, >, & and the line separators inside strings as they are.
bool appendStripped(std::string& out, std::string_view value) {
  if (!isValid(value)) return false;
  appendWithoutWhitespace<false>(out, value);
  return true;
}

std::optional<tree> tree::parse(std::string_view text) {
  text = trimWhitespace(text);
  if (!isValid(text)) return std::nullopt;
  tree t;
  // Every value but the first follows a comma or an opening bracket; bytes
  // inside strings only make this an overestimate.
  std::size_t values = 1;
  for (const char c : text) values += c == ',' || c == '[' || c == '{';
  t.nodes_.reserve(values);
  // Holds indices rather than pointers, which stay meaningful however nodes_ grows.
  std::vector<node> open;  // the arrays and objects being filled
  std::string name;        // the name of the next member
  const char* p = text.data();
  const char* const end = p + text.size();
  // The text is valid, so the walk below only has to tell its parts apart.
  enum class step { value, member, close };
  step next = step::value;
  for (;;) {
    switch (next) {
      case step::value: {
        const node n = static_cast<node>(t.nodes_.size());
        // The entry is added before any reference into nodes_ is taken, because growth would
        // invalidate it.
        t.nodes_.emplace_back();
        if (!open.empty()) {
          entry& parent = t.nodes_[open.back()];
          parent.children.push_back(n);
          // Moving is fine because each member step decodes a new name before the next value in
          // that object is reached.
          if (parent.t == type::object) t.nodes_[n].name = std::move(name);
        }
        entry& e = t.nodes_[n];
        next = step::close;
        switch (*p) {
          case '{':
          case '[': {
            e.t = *p == '{' ? type::object : type::array;
            p = skipWhitespace(p + 1, end);
            // Either bracket will do, as validation has already matched them. An empty container
            // is not pushed, so the next step treats it as finished, like a scalar.
            if (*p == '}' || *p == ']') {
              ++p;
            } else {
              open.push_back(n);
              next = e.t == type::object ? step::member : step::value;
            }
            break;
          }
          case '"': {
            const char* stringEnd = scanString(p + 1, end);
            e.t = type::string;
            decodeString({p + 1, static_cast<std::size_t>(stringEnd - 1 - (p + 1))}, e.text);
            p = stringEnd;
            break;
          }
          case 't':
          case 'f':
            e.t = type::boolean;
            e.boolean = *p == 't';
            p += e.boolean ? 4 : 5;
            break;
          case 'n':
            p += 4;
            break;
          default: {
            const char* numberEnd = scanNumber(p, end);
            const std::string_view original(p, static_cast<std::size_t>(numberEnd - p));
            e.t = type::number;
            // A number too large for a double makes the whole parse fail, although isValid accepts
            // its spelling.
            if (!readNumber(original, e.number)) return std::nullopt;
            // Written as the double's shortest form only when that keeps the
            // number's decimal value; otherwise the number is kept as it was
            // spelled, so that re-encoding never alters a value.
            appendDouble(e.text, e.number);
            // 1.0 is stored as "1" because the value is equal. 9007199254740993 reads as the
            // double 9007199254740992, so its own spelling is kept, and so is that of 1e-400,
            // which reads as zero.
            if (toDecimal(e.text) != toDecimal(original)) e.text = original;
            p = numberEnd;
            break;
          }
        }
        continue;
      }
      case step::member: {
        const char* nameEnd = scanString(p + 1, end);
        name.clear();
        decodeString({p + 1, static_cast<std::size_t>(nameEnd - 1 - (p + 1))}, name);
        p = skipWhitespace(nameEnd, end);  // at the colon
        p = skipWhitespace(p + 1, end);
        next = step::value;
        continue;
      }
      case step::close: {
        if (open.empty()) return t;
        p = skipWhitespace(p, end);
        const node container = open.back();
        if (*p == ',') {
          p = skipWhitespace(p + 1, end);
          next = t.nodes_[container].t == type::object ? step::member : step::value;
          continue;
        }
        // In valid text this can only be the closing bracket that belongs to `container`.
        ++p;
        open.pop_back();
        // Sorting waits until the object is complete, when all its members have their names.
        if (t.nodes_[container].t == type::object) t.sortMembers(container);
        continue;
      }
    }
  }
}

void tree::sortMembers(node object) {
  std::vector<node>& members = nodes_[object].children;
  const auto byName = [this](node a, node b) { return nodes_[a].name < nodes_[b].name; };
  // Stability keeps equal names in the order they were read, so the last of a group is the latest.
  // `{"b":1,"a":2,"b":3}` sorts to a:2, b:1, b:3 and ends as a:2, b:3. Dropped entries stay in
  // nodes_ but are no longer reachable from the object.
  std::stable_sort(members.begin(), members.end(), byName);
  // Of members with the same name only the last one read survives.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && nodes_[members[i]].name == nodes_[members[i + 1]].name) {
      continue;
    }
    members[kept++] = members[i];
  }
  members.resize(kept);
}

// An index outside the tree reads as null instead of failing.
tree::type tree::typeOf(node n) const {
  return n < nodes_.size() ? nodes_[n].t : type::null;
}

std::optional<tree::node> tree::member(node object, std::string_view name) const {
  if (object >= nodes_.size() || nodes_[object].t != type::object) return std::nullopt;
  const std::vector<node>& members = nodes_[object].children;
  // The binary search relies on the children being sorted by name without duplicates, which
  // sortMembers establishes and place preserves.
  const auto it = std::lower_bound(
      members.begin(), members.end(), name,
      [this](node m, std::string_view n) { return std::string_view(nodes_[m].name) < n; });
  if (it == members.end() || nodes_[*it].name != name) return std::nullopt;
  return *it;
}

// Inserts at the sorted position or replaces the member of that name, so names stay unique.
// `object` must be the index of an object; this is not checked here.
void tree::place(node object, node value) {
  std::vector<node>& members = nodes_[object].children;
  const std::string& name = nodes_[value].name;
  const auto it = std::lower_bound(
      members.begin(), members.end(), name,
      [this](node m, const std::string& n) { return nodes_[m].name < n; });
  if (it != members.end() && nodes_[*it].name == name) {
    *it = value;
  } else {
    members.insert(it, value);
  }
}

// Replaces an existing member of that name together with its contents, and gives the new index so
// that the caller can fill the object.
tree::node tree::setEmptyObject(node object, std::string_view name) {
  const node n = static_cast<node>(nodes_.size());
  entry& e = nodes_.emplace_back();
  e.t = type::object;
  e.name = name;
  place(object, n);
  return n;
}

// The bytes go into the output of write exactly as given and are not checked here, so the caller
// must pass one valid JSON value.
void tree::setRaw(node object, std::string_view name, std::string bytes) {
  const node n = static_cast<node>(nodes_.size());
  entry& e = nodes_.emplace_back();
  e.t = type::raw;
  e.name = name;
  e.text = std::move(bytes);
  place(object, n);
}

void tree::write(std::string& out) const {
  if (nodes_.empty()) {
    out += "null";
    return;
  }
  struct frame {
    node container;
    std::size_t next;
  };
  // An explicit stack replaces recursion, so deep nesting uses heap memory and not the call stack.
  std::vector<frame> open;
  const auto begin = [&](node n) {
    const entry& e = nodes_[n];
    switch (e.t) {
      case type::null: out += "null"; break;
      case type::boolean: out += e.boolean ? "true" : "false"; break;
      case type::number:
      case type::raw: out += e.text; break;
      case type::string: appendString(out, e.text); break;
      case type::array:
      case type::object:
        out += e.t == type::object ? '{' : '[';
        // Only the opening bracket is written here; the loop below writes the children and the
        // closing bracket.
        open.push_back({n, 0});
        break;
    }
  };
  begin(root());
  while (!open.empty()) {
    frame& f = open.back();
    const entry& e = nodes_[f.container];
    const bool isObject = e.t == type::object;
    if (f.next == e.children.size()) {
      out += isObject ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    // The position advances before begin() runs, because begin() may push onto `open` and leave
    // `f` dangling. Neither `f` nor its fields may be used after that call.
    const node child = e.children[f.next++];
    if (isObject) {
      // Members come out in name order, not in the order of the parsed text, because the children
      // are stored sorted.
      appendString(out, nodes_[child].name);
      out += ':';
    }
    begin(child);
  }
}

}  // namespace quzel::json
