// A second JSON reader for the fuzz targets to compare the relay's JSON
// module with: plain recursive descent straight from the grammar of RFC 8259,
// limited to the relay's nesting depth. It is slow and allocates freely; it
// shares no code with the module it checks, so a fault must be made twice,
// in two different ways, to go unnoticed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quzel::fuzz {

inline constexpr int referenceMaxDepth = 10000;

struct member;

struct value {
  enum class type { null, boolean, number, string, array, object };
  type t = type::null;
  bool boolean = false;
  std::string_view raw;  // the exact bytes of the value in its text
  std::string text;      // a string's decoded text, a number's spelling
  std::vector<value> elements;
  std::vector<member> members;  // document order
};

struct member {
  std::string first;  // the decoded name
  value second;
};

inline bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
/// when none starts there (the table of well-formed byte sequences in the
/// Unicode standard, chapter 3).
inline std::size_t utf8Length(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

inline void appendCodePoint(std::string& out, std::uint32_t c) {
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

/// `bytes` with every byte that is not part of well-formed UTF-8 replaced by
/// U+FFFD, one replacement per byte.
inline std::string wellFormed(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t n = utf8Length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

/// Reads one JSON document: a value with optional white space around it.
class reader {
 public:
  static std::optional<value> document(std::string_view text) {
    reader r(text);
    value v;
    r.space();
    if (!r.parse(v, 0)) return std::nullopt;
    r.space();
    if (r.pos_ != text.size()) return std::nullopt;
    return v;
  }

 private:
  explicit reader(std::string_view in) : in_(in) {}

  bool more() const { return pos_ < in_.size(); }
  char peek() const { return in_[pos_]; }
  void space() {
    while (more() && isJSONSpace(peek())) ++pos_;
  }
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the arrays and objects around the value.
  bool parse(value& v, int depth) {
    if (!more()) return false;
    const std::size_t start = pos_;
    bool ok = false;
    switch (peek()) {
      case '{':
        v.t = value::type::object;
        ok = depth < referenceMaxDepth && object(v, depth + 1);
        break;
      case '[':
        v.t = value::type::array;
        ok = depth < referenceMaxDepth && array(v, depth + 1);
        break;
      case '"':
        v.t = value::type::string;
        ok = string(v.text);
        break;
      case 't':
        v.t = value::type::boolean;
        v.boolean = true;
        ok = literal("true");
        break;
      case 'f':
        v.t = value::type::boolean;
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        v.t = value::type::number;
        ok = number();
        if (ok) v.text = std::string(in_.substr(start, pos_ - start));
        break;
    }
    if (ok) v.raw = in_.substr(start, pos_ - start);
    return ok;
  }

  // Members and elements are parsed in place, with nothing on the stack but
  // the call itself, so that nesting 10000 deep fits in the stack of a
  // sanitized build.
  bool object(value& v, int depth) {
    ++pos_;
    space();
    if (more() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      v.members.emplace_back();
      if (!more() || peek() != '"' || !string(v.members.back().first)) return false;
      space();
      if (!more() || peek() != ':') return false;
      ++pos_;
      space();
      if (!parse(v.members.back().second, depth)) return false;
      space();
      if (!more()) return false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
      space();
    }
  }

  bool array(value& v, int depth) {
    ++pos_;
    space();
    if (more() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!parse(v.elements.emplace_back(), depth)) return false;
      space();
      if (!more()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
      space();
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (more() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (more() && peek() == '-') ++pos_;
    if (!more()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (more() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (more() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t c = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = in_[pos_ + i];
      std::uint32_t d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return std::nullopt;
      }
      c = c * 16 + d;
    }
    pos_ += 4;
    return c;
  }

  // Reads a string and decodes it: escapes resolved, a surrogate pair
  // joined, a lone surrogate and each byte outside well-formed UTF-8
  // replaced by U+FFFD.
  bool string(std::string& out) {
    ++pos_;
    std::size_t plainStart = pos_;
    auto flushPlain = [&] { out += wellFormed(in_.substr(plainStart, pos_ - plainStart)); };
    for (;;) {
      if (!more()) return false;
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c < 0x20) return false;
      if (c == '"') {
        flushPlain();
        ++pos_;
        return true;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flushPlain();
      ++pos_;
      if (!more()) return false;
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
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
          std::optional<std::uint32_t> u = hex4();
          if (!u) return false;
          std::uint32_t cp = *u;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Joined only with a low surrogate escape right after it; any
            // other escape there is read on its own.
            std::uint32_t low = 0;
            if (in_.substr(pos_, 2) == "\\u") {
              const std::size_t save = pos_;
              pos_ += 2;
              std::optional<std::uint32_t> l = hex4();
              pos_ = save;
              if (l) low = *l;
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          appendCodePoint(out, cp);
          break;
        }
        default:
          return false;
      }
      plainStart = pos_;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

/// True when the member name `name` (decoded) matches the ASCII field name
/// under simple case folding: only ASCII letters and the two characters
/// U+017F (long s) and U+212A (Kelvin sign) fold onto ASCII.
inline bool foldedEquals(std::string_view name, std::string_view field) {
  std::string folded;
  while (!name.empty()) {
    // Every byte folds to at most one character, so a longer fold can
    // never come back to the field's length.
    if (folded.size() > field.size()) return false;
    if (name.starts_with("\xC5\xBF")) {
      folded += 's';
      name.remove_prefix(2);
    } else if (name.starts_with("\xE2\x84\xAA")) {
      folded += 'k';
      name.remove_prefix(3);
    } else {
      char c = name.front();
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      folded += c;
      name.remove_prefix(1);
    }
  }
  std::string lowerField(field);
  for (char& c : lowerField) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == lowerField;
}

/// The last member of `object` whose name matches `field` by folding.
inline const value* foldedMember(const value& object, std::string_view field) {
  const value* found = nullptr;
  for (const auto& [name, v] : object.members) {
    if (foldedEquals(name, field)) found = &v;
  }
  return found;
}

/// The number's nearest double by the C library; infinite when too large.
inline double toDouble(const std::string& number) { return std::strtod(number.c_str(), nullptr); }

/// Whether some number in `v` is too large for a double.
inline bool holdsInfiniteNumber(const value& v) {
  if (v.t == value::type::number) return std::isinf(toDouble(v.text));
  for (const value& e : v.elements) {
    if (holdsInfiniteNumber(e)) return true;
  }
  for (const auto& m : v.members) {
    if (holdsInfiniteNumber(m.second)) return true;
  }
  return false;
}

/// The decimal value of a valid number: sign, significant digits without
/// leading or trailing zeros, and the power of ten of the first of them.
/// Two spellings have the same value exactly when these are equal; zero is
/// one value whatever its sign.
struct decimalValue {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  bool operator==(const decimalValue&) const = default;
};

inline decimalValue decimalOf(std::string_view number) {
  decimalValue d;
  if (number.starts_with('-')) {
    d.negative = true;
    number.remove_prefix(1);
  }
  const std::size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = number.substr(e + 1);
    bool negative = false;
    if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
      negative = ex.front() == '-';
      ex.remove_prefix(1);
    }
    for (char c : ex) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > (std::int64_t{1} << 40)) exponent = std::int64_t{1} << 40;
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  std::string all(mantissa.substr(0, dot));
  const std::int64_t intDigits = static_cast<std::int64_t>(all.size());
  if (dot != std::string_view::npos) all += mantissa.substr(dot + 1);
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  std::string digits = all.substr(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return decimalValue{};
  d.digits = digits;
  d.exponent = intDigits - static_cast<std::int64_t>(lead) + exponent;
  return d;
}

/// The value with the white space outside its strings removed, every other
/// byte as it stood.
inline void appendStrippedRef(std::string& out, std::string_view raw) {
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isJSONSpace(c)) {
      out += c;
      inString = c == '"';
    }
  }
}

/// As `appendStrippedRef`, and inside strings <, >, &, U+2028 and U+2029
/// written as escapes.
inline void appendCompactRef(std::string& out, std::string_view raw) {
  std::string stripped;
  appendStrippedRef(stripped, raw);
  bool inString = false;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    const char c = stripped[i];
    if (!inString) {
      out += c;
      inString = c == '"';
      continue;
    }
    if (c == '\\') {
      out += c;
      out += stripped[++i];
    } else if (c == '"') {
      out += c;
      inString = false;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (std::string_view(stripped).substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (std::string_view(stripped).substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

/// Whether two ids denote the same JSON-RPC id: both absent or null; both
/// strings with the same decoded text; or both numbers with the same double.
inline bool sameID(const value* a, const value* b) {
  const bool nullA = a == nullptr || a->t == value::type::null;
  const bool nullB = b == nullptr || b->t == value::type::null;
  if (nullA || nullB) return nullA && nullB;
  if (a->t == value::type::string || b->t == value::type::string) {
    return a->t == b->t && a->text == b->text;
  }
  if (a->t != value::type::number || b->t != value::type::number) return false;
  const double x = toDouble(a->text);
  const double y = toDouble(b->text);
  return !std::isinf(x) && !std::isinf(y) && x == y;
}

}  // namespace quzel::fuzz
