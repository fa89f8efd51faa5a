// Internal to the json module: the byte-level scanning shared by the validity
// test, the readers, the writers, the tree and the re-encoder. Nothing here is
// part of the module's interface.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json.h"

// The scanning paths: where the build allows it (QUZEL_JSON_SIMD=1, the
// default) and the target processor has SSE2, runs of plain bytes are
// skipped sixteen at a time with SSE2; otherwise by the portable loops
// below, eight bytes to a word, which 64-bit ARM always takes.
#ifndef QUZEL_JSON_SIMD
#error "QUZEL_JSON_SIMD is set by the json module's build"
#endif
#if QUZEL_JSON_SIMD && defined(__SSE2__)
#define QUZEL_JSON_SSE2 1
#include <emmintrin.h>
#else
#define QUZEL_JSON_SSE2 0
#endif

namespace quzel::json::detail {

using byteTable = std::array<bool, 256>;

inline unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

inline bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char* skipWhitespace(const char* p, const char* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

// Bytes of a string's body that end a run of plain bytes while scanning.
inline constexpr byteTable kStringStop = [] {
  byteTable t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Marks the bytes of `w` that are a quote, a reverse solidus or below 0x20.
// A marked byte may be a false hit only when a true hit lies below it, so the
// lowest mark is always exact.
inline std::uint64_t stringStops(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHighBits;
}

// Skips the bytes of a string body that need no attention, sixteen or eight
// at a time: the validity test runs on every input line, and most of a
// message's bytes lie inside strings.
[[gnu::always_inline]] inline const char* skipPlainStringBytes(const char* p, const char* end) {
#if QUZEL_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stops)) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t stops = stringStops(w)) {
        return p + std::countr_zero(stops) / 8;
      }
      p += 8;
    }
  }
  while (p != end && !kStringStop[byteAt(p)]) ++p;
  return p;
}

inline bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `p` is just after the opening quote. Gives the position after the closing
// quote, or nullptr when the string is not well-formed. Unchecked, the text
// must be known valid and only the closing quote is looked for.
template <bool checked = true>
[[gnu::always_inline]] inline const char* scanString(const char* p, const char* end) {
  for (;;) {
    p = skipPlainStringBytes(p, end);
    if constexpr (checked) {
      if (p == end) return nullptr;
    }
    if (*p == '"') return p + 1;
    if constexpr (!checked) {
      // A reverse solidus: the escape's second byte is never a quote that
      // ends the string, and the bytes after it are plain or stops again.
      p += 2;
      continue;
    } else {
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
          if (end - p < 6 || !isHexDigit(p[2]) || !isHexDigit(p[3]) || !isHexDigit(p[4]) ||
              !isHexDigit(p[5])) {
            return nullptr;
          }
          p += 6;
          break;
        default:
          return nullptr;
      }
    }
  }
}

inline bool isDigit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

inline const char* skipDigits(const char* p, const char* end) {
  while (isDigit(p, end)) ++p;
  return p;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline const char* scanNumber(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (!isDigit(p, end)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    p = skipDigits(p, end);
  }
  if (p != end && *p == '.') {
    ++p;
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

// The end of a number known to be valid: every byte that can stand in one.
inline const char* skipNumber(const char* p, const char* end) {
  while (p != end && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' ||
                      *p == 'e' || *p == 'E')) {
    ++p;
  }
  return p;
}

inline const char* scanLiteral(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// What a walk over one value reports, in document order. Each call returns
// false to stop the walk, which then gives nullptr.
//
//   bool scalar(const char* begin, const char* end)
//       a string (its quotes included), number, literal, or an empty array
//       or object ([] or {} with any white space inside);
//   bool open(bool isObject, const char* bracket)
//       the start of an array or object that has members or elements;
//   bool member(const char* nameBody, const char* nameEnd, const char* value)
//       a member's name (the bytes between its quotes) and the first byte of
//       its value;
//   bool close(bool isObject, const char* after)
//       the end of what `open` started; `after` follows the bracket.
struct ignoreEvents {
  bool scalar(const char*, const char*) { return true; }
  bool open(bool, const char*) { return true; }
  bool member(const char*, const char*, const char*) { return true; }
  bool close(bool, const char*) { return true; }
};

// The one step machine: reads one value (leading white space allowed) and
// gives the position just after it, or nullptr when the bytes are not a valid
// value or the handler stopped the walk. Checked, it is the validity test;
// unchecked, the text must be known valid and only its parts are told apart.
// Nesting is tracked in a bit stack on this frame, so the walk neither
// recurses nor allocates.
template <bool checked, class handler>
[[gnu::always_inline]] inline const char* walkValue(const char* p, const char* end, handler& h) {
  std::uint64_t objectLevels[(maxDepth + 63) / 64];  // bit d: level d+1
  int depth = 0;
  const auto isObjectLevel = [&](int level) {
    return (objectLevels[level / 64] >> (level % 64)) & 1;
  };
  enum class step { value, member, close };
  step next = step::value;
  for (;;) {
    switch (next) {
      case step::value: {
        p = skipWhitespace(p, end);
        if constexpr (checked) {
          if (p == end) return nullptr;
        }
        const char* const begin = p;
        switch (*p) {
          case '{':
          case '[': {
            // An empty array or object counts as a level too.
            if constexpr (checked) {
              if (depth == maxDepth) return nullptr;
            }
            const bool isObject = *p == '{';
            p = skipWhitespace(p + 1, end);
            if constexpr (checked) {
              if (p == end) return nullptr;
            }
            if (*p == (isObject ? '}' : ']')) {
              ++p;
              if (!h.scalar(begin, p)) return nullptr;
              next = step::close;
              continue;
            }
            const std::uint64_t bit = std::uint64_t{isObject} << (depth % 64);
            // Levels are entered in order, so the first level of a word
            // starts it afresh and no bit is ever read before it is written.
            std::uint64_t& word = objectLevels[depth / 64];
            word = depth % 64 == 0 ? bit : (word & ~(std::uint64_t{1} << (depth % 64))) | bit;
            ++depth;
            if (!h.open(isObject, begin)) return nullptr;
            next = isObject ? step::member : step::value;
            continue;
          }
          case '"':
            p = scanString<checked>(p + 1, end);
            break;
          case 't':
            p = checked ? scanLiteral(p, end, "true") : p + 4;
            break;
          case 'f':
            p = checked ? scanLiteral(p, end, "false") : p + 5;
            break;
          case 'n':
            p = checked ? scanLiteral(p, end, "null") : p + 4;
            break;
          default:
            p = checked ? scanNumber(p, end) : skipNumber(p, end);
            break;
        }
        if constexpr (checked) {
          if (p == nullptr) return nullptr;
        }
        if (!h.scalar(begin, p)) return nullptr;
        next = step::close;
        continue;
      }
      case step::member: {
        if constexpr (checked) {
          if (p == end || *p != '"') return nullptr;
        }
        const char* const name = p + 1;
        p = scanString<checked>(name, end);
        if constexpr (checked) {
          if (p == nullptr) return nullptr;
        }
        const char* const nameEnd = p - 1;
        p = skipWhitespace(p, end);
        if constexpr (checked) {
          if (p == end || *p != ':') return nullptr;
        }
        p = skipWhitespace(p + 1, end);
        if (!h.member(name, nameEnd, p)) return nullptr;
        next = step::value;
        continue;
      }
      case step::close: {
        if (depth == 0) return p;
        p = skipWhitespace(p, end);
        if constexpr (checked) {
          if (p == end) return nullptr;
        }
        const bool isObject = isObjectLevel(depth - 1);
        if (*p == ',') {
          p = skipWhitespace(p + 1, end);
          next = isObject ? step::member : step::value;
        } else if (!checked || *p == (isObject ? '}' : ']')) {
          ++p;
          --depth;
          if (!h.close(isObject, p)) return nullptr;
        } else {
          return nullptr;
        }
        continue;
      }
    }
  }
}

// Reads one value; nullptr when it is not valid.
inline const char* scanValue(const char* p, const char* end) {
  ignoreEvents none;
  return walkValue<true>(p, end, none);
}

// Appends the decoded text of a well-formed string body (the bytes between
// the quotes): escapes resolved, a surrogate pair combined, an unpaired
// surrogate escape and each byte that is not well-formed UTF-8 replaced by
// U+FFFD.
void decodeString(std::string_view body, std::string& out);

// Reads a valid JSON number into the nearest double; false when that is
// infinite. A value too small for a double reads as zero of its sign.
bool readNumber(std::string_view number, double& out);

// A number's decimal value as 0.digits x 10^exponent, with no leading or
// trailing zero digit; zero has no digits. Two spellings denote the same
// value exactly when their forms are equal.
struct decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const decimal&) const = default;
};

// `number` must be a valid JSON number (or the output of std::to_chars).
decimal toDecimal(std::string_view number);

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Printable ASCII that appendString copies unchanged.
inline constexpr byteTable kPlainText = [] {
  byteTable t{};
  for (int i = 0x20; i < 0x80; ++i) t[i] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Skips the bytes that appendString copies unchanged without a look at
// their neighbours: printable ASCII other than ", \\, <, > and &.
[[gnu::always_inline]] inline const char* skipPlainText(const char* p, const char* end) {
#if QUZEL_JSON_SSE2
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

// Appends the escape appendString writes for the ASCII byte `c` that is not
// copied unchanged: a control, ", \, <, > or &.
void appendEscapedAscii(std::string& out, unsigned char c);

// Appends the number d.ddd x 10^exponent of the significant `digits` (no
// leading or trailing zero), in plain notation or in exponent form (1.5e-7,
// 1e+21), as appendDouble writes it.
void appendDigits(std::string& out, bool negative, std::string_view digits, int exponent,
                  bool plain);

// Appends the character `c` (not a surrogate) as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// The code point of the four hexadecimal digits at `p`.
char32_t readHex4(const char* p);

inline bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace quzel::json::detail
