// The writers: strings, numbers and raw values compacted or stripped.
#include <cmath>
#include <charconv>
#include <string>

#include "json/json.h"
#include "json/scanner.h"
#include "text/text.h"

namespace quzel::json {

namespace detail {

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      return;
  }
}

void appendDigits(std::string& out, bool negative, std::string_view digits, int exponent,
                  bool plain) {
  if (negative) out += '-';
  const std::size_t count = digits.size();
  if (plain) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= static_cast<std::size_t>(exponent) + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent) + 1 - count, '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

namespace {

// Gives the escape for U+2028 or U+2029 when `p` starts with one, else empty.
std::string_view lineSeparatorEscape(const char* p, const char* end) {
  if (end - p < 3 || byteAt(p) != 0xE2 || byteAt(p + 1) != 0x80) return {};
  if (byteAt(p + 2) == 0xA8) return "\\u2028";
  if (byteAt(p + 2) == 0xA9) return "\\u2029";
  return {};
}

// Bytes inside strings that end a run of copied bytes, with and without the
// escaping of <, >, & and the line separators.
constexpr byteTable kStrippedStop = [] {
  byteTable t{};
  t['"'] = t['\\'] = true;
  return t;
}();
constexpr byteTable kCompactStop = [] {
  byteTable t = kStrippedStop;
  t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}();

// Skips the bytes inside a string that are copied as they are.
template <bool escape>
const char* skipCopiedStringBytes(const char* p, const char* end) {
#if QUZEL_JSON_SSE2
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i stops = _mm_or_si128(is('"'), is('\\'));
    if constexpr (escape) {
      stops = _mm_or_si128(
          stops, _mm_or_si128(_mm_or_si128(is('<'), is('>')), _mm_or_si128(is('&'), is('\xE2'))));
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
  out.reserve(out.size() + value.size());
  const char* p = value.data();
  const char* const end = p + value.size();
  const char* copied = p;  // bytes before this one are in `out`
  while (p != end) {
    if (isWhitespace(*p)) {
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
        case '<':
          replacement = "\\u003c";
          break;
        case '>':
          replacement = "\\u003e";
          break;
        case '&':
          replacement = "\\u0026";
          break;
        default:
          replacement = lineSeparatorEscape(p, end);
          length = 3;
          break;
      }
      if (replacement.empty()) {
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
}  // namespace detail

using namespace detail;

void appendString(std::string& out, std::string_view text) {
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
    const text::rune r = text::decodeRune({p, static_cast<std::size_t>(end - p)});
    if (!r.valid) {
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
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = sci.find('e');
  char digits[24];
  std::size_t count = 0;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const bool negativeExponent = sci[e + 1] == '-';
  for (const char c : sci.substr(e + 2)) exponent = exponent * 10 + (c - '0');
  if (negativeExponent) exponent = -exponent;

  const double magnitude = std::fabs(x);
  appendDigits(out, x < 0, {digits, count}, exponent, magnitude >= 1e-6 && magnitude < 1e21);
}

bool appendCompact(std::string& out, std::string_view value) {
  if (!isValid(value)) return false;
  appendWithoutWhitespace<true>(out, value);
  return true;
}

bool appendStripped(std::string& out, std::string_view value) {
  if (!isValid(value)) return false;
  appendWithoutWhitespace<false>(out, value);
  return true;
}

void appendCompact(std::string& out, validText value) {
  appendWithoutWhitespace<true>(out, value.text());
}

void appendStripped(std::string& out, validText value) {
  appendWithoutWhitespace<false>(out, value.text());
}

}  // namespace quzel::json
