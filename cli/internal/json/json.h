// The JSON text rules of the relay: what counts as valid JSON, how values are
// read into the relay's records, and how text, raw values, numbers and whole
// messages are written. Every byte the relay writes to the agent or the
// desktop application follows these rules.
//
// Every function may run on any thread, any number at once: all are pure and
// keep no state. Nothing here allocates on the validity path, and nothing
// recurses in proportion to the nesting depth (values may nest 10000 levels
// deep and are handled on small thread stacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quzel::json {

/// The deepest nesting of arrays and objects that is valid.
inline constexpr int maxDepth = 10000;

/// True when `text` is exactly one JSON value by RFC 8259, with optional
/// white space (space, tab, line feed, carriage return) before and after it
/// and nothing else; nested at most `maxDepth` levels. Inside strings every
/// byte from 0x20 up other than `"` and `\` may stand unescaped, also bytes
/// that are not well-formed UTF-8. Empty input is invalid.
bool isValid(std::string_view text);

/// Receives the members `readMembers` reads.
using memberVisitor = std::function<void(int depth, std::string_view name, std::string_view value)>;

/// Text that passed the validity test, so that what reads or re-encodes it
/// later need not test it again. Only `validate` makes one. It views the
/// caller's bytes, which must outlive it and stay unchanged.
class validText {
 public:
  /// No text yet (empty), as a holder starts out.
  validText() = default;
  /// The bytes as they were tested, surrounding white space included.
  std::string_view text() const { return text_; }

 private:
  explicit validText(std::string_view text) : text_(text) {}
  friend std::optional<validText> validate(std::string_view text);
  friend std::optional<validText> readMembersIfValid(std::string_view text,
                                                     const memberVisitor& visit);
  friend class validString;
  friend bool readRawList(validText value, std::vector<validText>& out, bool& present);

  std::string_view text_;
};

/// `text` as valid text when `isValid(text)`; absent otherwise.
std::optional<validText> validate(std::string_view text);

/// Valid text that holds its bytes itself, so that it can be handed from
/// thread to thread; moving it keeps it valid.
class validString {
 public:
  validString() = default;
  /// A copy of `text`.
  explicit validString(validText text) : bytes_(text.text()) {}

  validText view() const { return validText(bytes_); }
  bool empty() const { return bytes_.empty(); }

 private:
  explicit validString(std::string&& bytes) : bytes_(std::move(bytes)) {}
  friend std::optional<validString> takeIfValid(std::string&& text);

  std::string bytes_;
};

/// Takes `text` over as valid text when `isValid(text)`; absent otherwise,
/// leaving `text` as it was.
std::optional<validString> takeIfValid(std::string&& text);

/// `text` without JSON white space (space, tab, line feed, carriage return)
/// at either end.
std::string_view trimWhitespace(std::string_view text);

/// The type of a value, told by its first byte. `value` must be one valid
/// JSON value without surrounding white space.
enum class kind : std::uint8_t { null, boolean, number, string, array, object };
kind kindOf(std::string_view value);

/// Iterates the members of one object. `object` must be a valid JSON object
/// without surrounding white space (validate first). Each call of `next`
/// gives the member's name with its escapes resolved (by the text-reading
/// rule of `readText`) and the exact bytes of its value without surrounding
/// white space, in document order; repeated names are all given.
class objectReader {
 public:
  explicit objectReader(std::string_view object);
  bool next(std::string& name, std::string_view& value);

 private:
  std::string_view rest_;
};

/// Reads the members of the object `object` and, in the same pass, those of
/// every object that is the value of one of them: `visit(depth, name,
/// value)` gets each member once its value has been read, with depth 1 for
/// the object's own members and 2 for theirs (so the members of a member's
/// object come before that member), the name and the value as
/// `objectReader` gives them, repeated names all given. False, having called
/// nothing, when `object` is not an object. The bytes are walked once and not
/// tested again; the names are decoded into strings, so that, as
/// `objectReader`, it throws std::bad_alloc when memory cannot be had.
bool readMembers(validText object, const memberVisitor& visit);

/// `validate` and `readMembers` in the same pass: the members are told to
/// `visit` as the bytes are tested, so that for text found invalid (absent)
/// some may have been told already. Text that is valid but no object is
/// given with nothing told.
std::optional<validText> readMembersIfValid(std::string_view text, const memberVisitor& visit);

/// Iterates the elements of one array. `array` must be a valid JSON array
/// without surrounding white space. Each call of `next` gives the exact bytes
/// of one element without surrounding white space, in order.
class arrayReader {
 public:
  explicit arrayReader(std::string_view array);
  bool next(std::string_view& element);

 private:
  std::string_view rest_;
};

/// True when the member name `name` (escapes already resolved) matches the
/// field name `field` (ASCII): equal, or equal under Unicode simple case
/// folding, so "ID" and "iD" match "id", U+017F matches "s" and U+212A "k".
bool nameMatches(std::string_view name, std::string_view field);

/// Reads a value into text. A string gives its decoded text: escapes
/// resolved, a surrogate pair combined, an unpaired surrogate escape and each
/// byte that is not well-formed UTF-8 replaced by U+FFFD; returns true. null
/// returns true and leaves `out` as it was. Every other value, an invalid
/// value and empty input return false and leave `out` as it was. `value` may
/// carry surrounding white space.
bool readText(std::string_view value, std::string& out);

/// Reads a value into a double: a number gives the nearest double (false when
/// that would be infinite); null returns true and leaves `out` as it was;
/// everything else returns false. `value` may carry surrounding white space.
bool readDouble(std::string_view value, double& out);

/// Reads a value into a list of raw values. An array gives the exact bytes of
/// each element in order and sets `present`; null succeeds with `out` empty
/// and `present` false; every other value and invalid input fail and leave
/// `out` and `present` as they were. `value` may carry surrounding white
/// space.
bool readRawList(std::string_view value, std::vector<std::string_view>& out, bool& present);

/// The same for text known to be valid, which is not tested again; the
/// members are valid text too.
bool readRawList(validText value, std::vector<validText>& out, bool& present);

/// Appends `text` as a JSON string: `"` and `\` escaped; \b \t \n \f \r for
/// those controls and \u00xx (lower-case hex) for the other bytes below 0x20;
/// <, > and & as \u003c, \u003e and \u0026; U+2028 and U+2029 as \u2028 and
/// \u2029; every byte that is not part of well-formed UTF-8 as \ufffd; all
/// else unchanged.
void appendString(std::string& out, std::string_view text);

/// Appends a number from a double: 0 and -0; the shortest round-trip digits
/// in plain notation when 1e-6 <= |x| < 1e21; otherwise the same digits in
/// exponent form (1e+21, 1e-7, 1.5e-10). A value that is not finite, which
/// JSON cannot express, is written as null.
void appendDouble(std::string& out, double x);

/// Appends a raw value compacted: white space outside strings removed, and
/// inside strings <, >, &, U+2028 and U+2029 escaped as `appendString` does;
/// every other byte copied unchanged. Returns false, appending nothing, when
/// `value` is not valid JSON.
bool appendCompact(std::string& out, std::string_view value);

/// Appends a raw value with only the white space outside strings removed; all
/// other bytes unchanged. Returns false, appending nothing, when `value` is
/// not valid JSON.
bool appendStripped(std::string& out, std::string_view value);

/// `appendCompact` and `appendStripped` of text already tested.
void appendCompact(std::string& out, validText value);
void appendStripped(std::string& out, validText value);

/// What became of a message given to `appendWithMetaMember`.
enum class reencoded : std::uint8_t {
  written,    // the re-encoded message was appended
  unchanged,  // nothing appended: the message is to go as it is
  failed,     // nothing appended: no memory could be had for it
};

/// Appends `message` re-encoded by the rules of `tree::write`, with the
/// member `memberName` of the object `_meta` inside the object `params` set
/// to `rawValue`, replacing any value it had. `rawValue` is written verbatim
/// (it must be one compact JSON value) and `memberName` by `appendString`.
/// When "_meta" is missing or not an object, it becomes an object holding
/// only that member. The message goes unchanged when it is not an object,
/// when its "params" is missing or not an object, or when it holds a number
/// whose nearest double is infinite (as `tree::parse` refuses it). The bytes
/// written are those of `tree::parse`, `setEmptyObject`, `setRaw` and
/// `write`, made without a tree: a walk over the message that records where
/// each object's members start, then one that writes each byte once. Memory
/// a small multiple of the message (beside the output, records of under 60
/// bytes per member and 32 per object), no recursion. Never throws; a
/// message of 4 GiB or more fails.
reencoded appendWithMetaMember(std::string& out, validText message, std::string_view memberName,
                               std::string_view rawValue);

/// A generic JSON tree for re-encoding a message: objects become maps from
/// name to value (the last of repeated names wins), strings become decoded
/// text, numbers become doubles. Nodes live in one flat array, so building,
/// writing and destroying a deeply nested tree uses no deep recursion. It is
/// the reference that `appendWithMetaMember` is held to and no path of the
/// relay's own: every value costs it over a hundred bytes, and it throws
/// std::bad_alloc when those cannot be had.
class tree {
 public:
  using node = std::uint32_t;
  enum class type : std::uint8_t { null, boolean, number, string, array, object, raw };

  /// Reads `text` by the generic rules. Absent when `text` is not valid JSON
  /// or holds a number whose nearest double is infinite.
  static std::optional<tree> parse(std::string_view text);

  node root() const { return 0; }
  type typeOf(node n) const;

  /// The value of the member `name` (exact match) of the object `object`.
  std::optional<node> member(node object, std::string_view name) const;

  /// Sets the member `name` of the object `object` (which must be an object
  /// node) to a new empty object, replacing any value it had, and gives the
  /// new node.
  node setEmptyObject(node object, std::string_view name);

  /// Sets the member `name` of the object `object` (which must be an object
  /// node) to `bytes`, which are written verbatim (they must be one compact
  /// JSON value).
  void setRaw(node object, std::string_view name, std::string bytes);

  /// Appends the tree: objects with members in ascending byte order of their
  /// names, texts by `appendString`, numbers by `appendDouble` unless the
  /// double's shortest form does not denote the same decimal value as the
  /// number's original text, in which case the original text is written (so
  /// 1.50 becomes 1.5 and 1e2 becomes 100, but 9007199254740993 stays).
  void write(std::string& out) const;

 private:
  struct entry {
    type t = type::null;
    bool boolean = false;
    double number = 0;
    std::string text;            // decoded string, number as written, or raw bytes
    std::string name;            // member name, when the parent is an object
    std::vector<node> children;  // elements, or members sorted by name
  };

  struct builder;

  // Sorts the members of `object` by name and keeps the last of each name.
  void sortMembers(node object);
  // Puts `value` (whose name is set) into `object`, replacing a member of the
  // same name.
  void place(node object, node value);

  std::vector<entry> nodes_;
};

}  // namespace quzel::json
