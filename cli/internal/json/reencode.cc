// Re-encoding a whole message with one member set in params._meta, in the
// bytes of the tree's rules but without a tree: one walk over the message
// records where each object's members start and sorts them by name, then the
// writer goes through the message once more, taking each object's members in
// that order. Arrays, strings and numbers are written as they are met.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/scanner.h"
#include "text/text.h"

namespace quzel::json {

using namespace detail;

namespace {

// Positions in the message. Offsets rather than pointers halve the records.
using offset = std::uint32_t;
constexpr std::size_t kLargestMessage = std::numeric_limits<offset>::max() - 1;

// Messages up to this size keep their records in a buffer of kSmallRecords
// bytes on the stack (and beyond it, on the heap).
constexpr std::size_t kSmallMessage = 1024;
constexpr std::size_t kSmallRecords = 3072;

// One member of an object, as the writer needs it.
struct memberSpan {
  offset name;   // the first byte after the name's opening quote
  offset value;  // the first byte of the value
};

// An object that has members, found by its opening brace.
struct objectSpan {
  offset open;   // the brace
  offset after;  // just after the closing brace
  offset first;  // its members in `layout::members`: sorted, each name once
  offset count;
};

// A member of an object not yet closed, with the key it sorts by.
struct pendingMember {
  offset name;
  offset nameLength;
  offset value;
  offset keyOffset;  // in `layout::keys`, or kOwnBytes
  offset keyLength;
};
constexpr offset kOwnBytes = std::numeric_limits<offset>::max();

// True when a name's bytes are its decoded text: no escape, nothing but
// ASCII.
bool decodesToItself(std::string_view body) {
  for (const char c : body) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether a number's nearest double may be infinite: only when it has an
// exponent that takes it near the largest double, or hundreds of digits.
bool mayOverflow(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::size_t integerDigits = 0;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
    ++i;
    ++integerDigits;
  }
  while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
  if (i == number.size()) return integerDigits >= 300;
  ++i;
  if (number[i] == '-') return false;
  if (number[i] == '+') ++i;
  std::size_t exponent = 0;
  for (; i < number.size(); ++i) {
    exponent =
        std::min<std::size_t>(exponent * 10 + static_cast<std::size_t>(number[i] - '0'), 100000);
  }
  return integerDigits + exponent >= 300;
}

// The first walk: the objects with members, and the members of each in the
// order the writer takes them. The walk stops at a number whose nearest
// double is infinite. Each member costs 8 bytes, 20 more while its object is
// open, and each object with members 16.
struct layout {
  explicit layout(std::pmr::memory_resource* memory)
      : objects(memory), members(memory), unclosed(memory), pending(memory) {}

  const char* base = nullptr;
  const char* textEnd = nullptr;
  std::pmr::vector<objectSpan> objects;  // in the order of their opening braces
  std::pmr::vector<memberSpan> members;

  // The objects not yet closed, innermost last; their members wait in
  // `pending`, and the decoded names that differ from their bytes in `keys`.
  struct openObject {
    offset object;
    std::size_t firstPending;
    std::size_t keysMark;
  };
  std::pmr::vector<openObject> unclosed;
  std::pmr::vector<pendingMember> pending;
  std::string keys;  // rarely needed: most names are their own keys

  offset at(const char* p) const { return static_cast<offset>(p - base); }

  std::string_view keyOf(const pendingMember& m) const {
    if (m.keyOffset == kOwnBytes) return {base + m.name, m.nameLength};
    return {keys.data() + m.keyOffset, m.keyLength};
  }

  bool scalar(const char* begin, const char* end) {
    if (*begin != '-' && (*begin < '0' || *begin > '9')) return true;
    const std::string_view number(begin, static_cast<std::size_t>(end - begin));
    double ignored;
    return !mayOverflow(number) || readNumber(number, ignored);
  }

  bool open(bool isObject, const char* brace) {
    if (!isObject) return true;
    unclosed.push_back({static_cast<offset>(objects.size()), pending.size(), keys.size()});
    objects.push_back({at(brace), 0, 0, 0});
    return true;
  }

  bool member(const char* body, const char* bodyEnd, const char* value) {
    const std::string_view name(body, static_cast<std::size_t>(bodyEnd - body));
    pendingMember m{at(body), static_cast<offset>(name.size()), at(value), kOwnBytes, 0};
    if (!decodesToItself(name)) {
      m.keyOffset = static_cast<offset>(keys.size());
      decodeString(name, keys);
      m.keyLength = static_cast<offset>(keys.size() - m.keyOffset);
    }
    pending.push_back(m);
    return true;
  }

  bool close(bool isObject, const char* after) {
    if (!isObject) return true;
    const openObject o = unclosed.back();
    unclosed.pop_back();
    const auto first = pending.begin() + static_cast<std::ptrdiff_t>(o.firstPending);
    const auto byKey = [this](const pendingMember& a, const pendingMember& b) {
      return keyOf(a) < keyOf(b);
    };
    // Members sorted by name as they came need no sorting; small objects are
    // sorted in place, large ones by merging.
    if (!std::is_sorted(first, pending.end(), byKey)) {
      if (pending.end() - first <= 16) {
        for (auto i = first + 1; i < pending.end(); ++i) {
          const pendingMember m = *i;
          auto j = i;
          for (; j != first && byKey(m, *(j - 1)); --j) *j = *(j - 1);
          *j = m;
        }
      } else {
        std::stable_sort(first, pending.end(), byKey);
      }
    }
    objectSpan& span = objects[o.object];
    span.after = at(after);
    span.first = static_cast<offset>(members.size());
    // Of members with the same name only the last one read is kept.
    for (auto i = first; i < pending.end(); ++i) {
      if (i + 1 != pending.end() && keyOf(*i) == keyOf(*(i + 1))) continue;
      members.push_back({i->name, i->value});
    }
    span.count = static_cast<offset>(members.size() - span.first);
    pending.erase(first, pending.end());
    keys.resize(o.keysMark);
    return true;
  }

  // The object whose opening brace is at `brace`.
  const objectSpan& objectAt(const char* brace) const {
    return *std::lower_bound(objects.begin(), objects.end(), at(brace),
                             [](const objectSpan& s, offset o) { return s.open < o; });
  }

  // The decoded name of a member.
  std::string_view nameOf(const memberSpan& m, std::string& scratch) const {
    const char* body = base + m.name;
    const char* bodyEnd = scanString<false>(body, textEnd) - 1;
    const std::string_view raw(body, static_cast<std::size_t>(bodyEnd - body));
    if (decodesToItself(raw)) return raw;
    scratch.clear();
    decodeString(raw, scratch);
    return scratch;
  }

  // Where the member `name` stands among the members of `object`, or would
  // stand, and whether it is there.
  std::pair<offset, bool> find(const objectSpan& object, std::string_view name) const {
    std::string scratch;
    offset low = 0, high = object.count;
    while (low < high) {
      const offset mid = low + (high - low) / 2;
      if (nameOf(members[object.first + mid], scratch) < name) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const bool found = low < object.count && nameOf(members[object.first + low], scratch) == name;
    return {low, found};
  }
};

// Appends the character `c` of a decoded string as appendString writes it.
void appendCharacter(std::string& out, char32_t c) {
  if (c < 0x80) {
    if (kPlainText[c]) {
      out += static_cast<char>(c);
    } else {
      appendEscapedAscii(out, static_cast<unsigned char>(c));
    }
  } else if (c == 0x2028) {
    out += "\\u2028";
  } else if (c == 0x2029) {
    out += "\\u2029";
  } else {
    appendUtf8(out, c);
  }
}

// Appends the string whose body starts at `p` as the tree writes it: decoded
// (as decodeString does), then written by appendString. Runs of printable
// ASCII are copied whole. Gives the position after the closing quote.
const char* appendReencodedString(std::string& out, const char* p, const char* end) {
  out += '"';
  for (;;) {
    const char* run = p;
    p = skipPlainText(p, end);
    out.append(run, p);
    const unsigned char c = byteAt(p);
    if (c == '"') {
      out += '"';
      return p + 1;
    }
    if (c == '\\') {
      const char escaped = p[1];
      p += 2;
      switch (escaped) {
        case 'b':
          out += "\\b";
          break;
        case 'f':
          out += "\\f";
          break;
        case 'n':
          out += "\\n";
          break;
        case 'r':
          out += "\\r";
          break;
        case 't':
          out += "\\t";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '/':
          out += '/';
          break;
        default: {  // u
          char32_t code = readHex4(p);
          p += 4;
          if (isHighSurrogate(code)) {
            const char32_t low = p[0] == '\\' && p[1] == 'u' ? readHex4(p + 2) : 0;
            if (isLowSurrogate(low)) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            } else {
              code = 0xFFFD;
            }
          } else if (isLowSurrogate(code)) {
            code = 0xFFFD;
          }
          appendCharacter(out, code);
          break;
        }
      }
      continue;
    }
    if (c < 0x80) {  // <, > or &: valid text holds no controls in strings
      appendEscapedAscii(out, c);
      ++p;
      continue;
    }
    const text::rune r = text::decodeRune({p, static_cast<std::size_t>(end - p)});
    if (!r.valid) {
      out += "\xEF\xBF\xBD";
    } else if (r.codePoint == 0x2028 || r.codePoint == 0x2029) {
      appendCharacter(out, r.codePoint);
    } else {
      out.append(p, r.length);
    }
    p += r.length;
  }
}

// Appends a number by the tree's own steps: the nearest double's shortest
// form when it keeps the decimal value, else the number as it was spelled.
bool appendNumberAsTheTree(std::string& out, std::string_view number);

// Appends a number as the tree writes it. A number of at most 15 significant
// digits, far from the ends of the double's range, is its double's shortest
// round-trip form (no two such decimals share a double), so its digits are
// laid out as appendDouble lays them out; every other number takes the tree's
// own path. False when its nearest double is infinite.
bool appendReencodedNumber(std::string& out, std::string_view number) {
  const char* p = number.data();
  const char* const end = p + number.size();
  // Beyond some length only the tree's path can tell.
  if (number.size() > 400) return appendNumberAsTheTree(out, number);
  const bool negative = *p == '-';
  if (negative) ++p;
  // The digits from the first that is not zero on, without the point, up to
  // the last that is not zero; the power of ten of the first.
  char digits[15];
  std::size_t seen = 0;
  std::size_t significant = 0;
  int power = 0;
  int place = static_cast<int>(skipDigits(p, end) - p) - 1;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') continue;
    const int here = place--;
    if (seen == 0 && *p == '0') continue;
    if (seen == 0) power = here;
    if (seen < sizeof digits) digits[seen] = *p;
    ++seen;
    if (*p != '0') significant = seen;
  }
  if (p != end) {
    ++p;
    const bool negativeExponent = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int exponent = 0;
    for (; p != end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000);
    power += negativeExponent ? -exponent : exponent;
  }
  if (significant == 0) {
    out += negative ? "-0" : "0";
    return true;
  }
  if (significant <= sizeof digits && power >= -300 && power <= 300) {
    appendDigits(out, negative, {digits, significant}, power, power >= -6 && power <= 20);
    return true;
  }
  return appendNumberAsTheTree(out, number);
}

bool appendNumberAsTheTree(std::string& out, std::string_view number) {
  double value;
  if (!readNumber(number, value)) return false;
  std::string shortest;
  appendDouble(shortest, value);
  if (toDecimal(shortest) == toDecimal(number)) {
    out += shortest;
  } else {
    out += number;
  }
  return true;
}

// The edit: the member `name` with the value `value`, or a member "_meta"
// holding an object with only that member, stands in the object whose brace
// is at `brace` as its member number `at` among the sorted ones, replacing
// that member when `replace`.
struct insertion {
  const char* brace = nullptr;
  offset at = 0;
  bool replace = false;
  bool inNewMeta = false;
  std::string_view name;
  std::string_view value;

  void appendTo(std::string& out) const {
    if (inNewMeta) out += R"("_meta":{)";
    appendString(out, name);
    out += ':';
    out += value;
    if (inNewMeta) out += '}';
  }
};

// The second pass: writes the value at `p` with the members of each object
// in the layout's order and the insertion made. False at a number whose
// nearest double is infinite.
bool writeValue(std::string& out, const layout& l, const char* p, const char* end,
                const insertion& edit, std::pmr::memory_resource* memory) {
  struct frame {
    const objectSpan* object;  // null for an array
    offset next;               // of an object: the next member to write
    bool any;                  // something written inside already
  };
  std::pmr::vector<frame> open(memory);
  const char* after = nullptr;  // just after the last value written
  for (;;) {
    switch (*p) {
      case '"':
        after = appendReencodedString(out, p + 1, end);
        break;
      case 't':
        out += "true";
        after = p + 4;
        break;
      case 'f':
        out += "false";
        after = p + 5;
        break;
      case 'n':
        out += "null";
        after = p + 4;
        break;
      case '[': {
        const char* q = skipWhitespace(p + 1, end);
        out += '[';
        if (*q == ']') {
          out += ']';
          after = q + 1;
        } else {
          open.push_back({nullptr, 0, false});
          after = q;
        }
        break;
      }
      case '{': {
        const char* q = skipWhitespace(p + 1, end);
        out += '{';
        if (*q != '}') {
          open.push_back({&l.objectAt(p), 0, false});
        } else {
          if (p == edit.brace) edit.appendTo(out);
          out += '}';
          after = q + 1;
        }
        break;
      }
      default: {
        const char* numberEnd = skipNumber(p, end);
        if (!appendReencodedNumber(out, {p, static_cast<std::size_t>(numberEnd - p)})) {
          return false;
        }
        after = numberEnd;
        break;
      }
    }
    // The next value to write, closing what has been written in full.
    for (;;) {
      if (open.empty()) return true;
      frame& f = open.back();
      if (f.object == nullptr) {
        const char* q = skipWhitespace(after, end);
        if (f.any) {
          if (*q == ']') {
            out += ']';
            after = q + 1;
            open.pop_back();
            continue;
          }
          out += ',';
          q = skipWhitespace(q + 1, end);
        }
        f.any = true;
        p = q;
        break;
      }
      const objectSpan& o = *f.object;
      if (f.next == edit.at && l.base + o.open == edit.brace) {
        if (f.any) out += ',';
        f.any = true;
        edit.appendTo(out);
        // Written once: below, `next` grows past `at` before this frame is
        // looked at again.
        if (edit.replace) ++f.next;
      }
      if (f.next == o.count) {
        out += '}';
        after = l.base + o.after;
        open.pop_back();
        continue;
      }
      const memberSpan& m = l.members[o.first + f.next++];
      if (f.any) out += ',';
      f.any = true;
      appendReencodedString(out, l.base + m.name, end);
      out += ':';
      p = l.base + m.value;
      break;
    }
  }
}

}  // namespace

reencoded appendWithMetaMember(std::string& out, validText message, std::string_view memberName,
                               std::string_view rawValue) {
  const std::size_t start = out.size();
  try {
    const std::string_view text = message.text();
    if (text.size() > kLargestMessage) return reencoded::failed;
    const char* const end = text.data() + text.size();
    const char* const root = skipWhitespace(text.data(), end);
    if (*root != '{') return reencoded::unchanged;

    // A small message's records stay on this stack; a large one's are given
    // back as soon as they are not needed.
    alignas(std::max_align_t) char small[kSmallRecords];
    std::pmr::monotonic_buffer_resource onStack(small, sizeof small,
                                                std::pmr::new_delete_resource());
    std::pmr::memory_resource* const memory =
        text.size() <= kSmallMessage ? &onStack : std::pmr::new_delete_resource();
    layout l(memory);
    l.base = text.data();
    l.textEnd = end;
    if (walkValue<false>(root, end, l) == nullptr) return reencoded::unchanged;
    // What only the walk needed goes before the output is made.
    l.pending = std::pmr::vector<pendingMember>(memory);
    l.unclosed = std::pmr::vector<layout::openObject>(memory);
    l.keys = std::string();

    // The winning "params" and "_meta" members, and where the new member goes.
    const auto memberValue = [&](const char* brace, std::string_view name,
                                 std::pair<offset, bool>& where) -> const char* {
      if (skipWhitespace(brace + 1, end)[0] == '}') {
        where = {0, false};
        return nullptr;
      }
      const objectSpan& o = l.objectAt(brace);
      where = l.find(o, name);
      return where.second ? l.base + l.members[o.first + where.first].value : nullptr;
    };
    std::pair<offset, bool> where;
    const char* params = memberValue(root, "params", where);
    if (params == nullptr || *params != '{') return reencoded::unchanged;

    insertion edit;
    edit.name = memberName;
    edit.value = rawValue;
    const char* meta = memberValue(params, "_meta", where);
    if (meta != nullptr && *meta == '{') {
      memberValue(meta, memberName, where);
      edit.brace = meta;
    } else {
      edit.brace = params;
      edit.inNewMeta = true;
    }
    edit.at = where.first;
    edit.replace = where.second;

    out.reserve(start + text.size() + memberName.size() + rawValue.size() + 16);
    if (!writeValue(out, l, root, end, edit, memory)) {
      out.resize(start);
      return reencoded::unchanged;
    }
    return reencoded::written;
  } catch (const std::exception&) {
    // Memory that could not be had (std::bad_alloc, or a length beyond what a
    // string can hold).
    out.resize(start);
    return reencoded::failed;
  }
}

}  // namespace quzel::json
