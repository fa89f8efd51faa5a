#include "relay/event_stream.h"

#include <algorithm>
#include <utility>

#include "json/json.h"
#include "text/text.h"

namespace quzel::relay {
namespace {

constexpr std::string_view kSeparator = "\n\n";
// How much of an event the reader looks through for the start of its first
// data line's value; the lines before it are short.
constexpr std::size_t kValueLookLimit = 4096;

// Appends `piece` with every "\r\n" turned into "\n". A "\r" at the end of a
// piece may be the first half of a pair split across two pieces, so it is
// held back in `pendingCR` until the next byte decides.
void appendNormalised(std::string& out, std::string_view piece, bool& pendingCR) {
  if (piece.empty()) return;
  if (pendingCR) {
    if (piece.front() != '\n') out += '\r';
    pendingCR = false;
  }
  if (piece.back() == '\r') {
    pendingCR = true;
    piece.remove_suffix(1);
  }
  for (std::size_t cr; (cr = piece.find('\r')) != std::string_view::npos;) {
    out.append(piece.substr(0, cr));
    if (cr + 1 >= piece.size() || piece[cr + 1] != '\n') out += '\r';
    piece.remove_prefix(cr + 1);
  }
  out.append(piece);
}

// The joined data of one event, not yet tested: a view of the event's own
// bytes when it has one data line, else of `joined`, where the lines are
// joined; absent when it has no data or empty data. Only lines starting
// exactly with "data:" count; the white space after the colon goes in full.
// With `valueFirst`, the event's first line is the value of its first data
// line, what stood before it already let go.
std::optional<std::string_view> eventData(std::string_view event, std::string& joined,
                                          bool valueFirst = false) {
  std::string_view first;
  std::size_t lines = 0;
  for (bool isValue = valueFirst;; isValue = false) {
    const std::size_t nl = event.find('\n');
    const std::string_view line = event.substr(0, nl);
    if (isValue || line.starts_with("data:")) {
      const std::string_view value = isValue ? line : text::trimLeftSpace(line.substr(5));
      if (lines == 0) {
        first = value;
      } else {
        if (lines == 1) joined.assign(first);
        joined += '\n';
        joined.append(value);
      }
      ++lines;
    }
    if (nl == std::string_view::npos) break;
    event.remove_prefix(nl + 1);
  }
  if (lines == 0) return std::nullopt;
  if (lines == 1) {
    if (first.empty()) return std::nullopt;
    return first;
  }
  return std::string_view(joined);
}

// Whether `message` answers the request `id`: an object with an "id" equal
// to it and a "result" or an "error", whatever their values.
bool answers(std::string_view message, rawJSON id) {
  jsonRPCEnvelope env;
  if (!readEnvelope(message, env) || !env.ID) return false;
  if (!idsEqual(env.ID, id)) return false;
  return env.Result.has_value() || env.Error.has_value();
}

}  // namespace

std::vector<std::string> parseSSEJSONRPCMessages(std::string_view body) {
  std::string normalised;
  if (body.find('\r') != std::string_view::npos) {
    bool pendingCR = false;
    normalised.reserve(body.size());
    appendNormalised(normalised, body, pendingCR);
    if (pendingCR) normalised += '\r';
    body = normalised;
  }
  std::vector<std::string> messages;
  for (;;) {
    const std::size_t sep = body.find(kSeparator);
    std::string joined;
    if (auto data = eventData(body.substr(0, sep), joined); data && json::isValid(*data)) {
      messages.emplace_back(*data);
    }
    if (sep == std::string_view::npos) break;
    body.remove_prefix(sep + kSeparator.size());
  }
  return messages;
}

std::optional<std::string> pickJSONRPCResponse(const std::vector<std::string>& messages,
                                               rawJSON id) {
  for (const std::string& m : messages) {
    if (answers(m, id)) return m;
  }
  return std::nullopt;
}

eventStreamReader::eventStreamReader(rawJSON id, notificationSink notify)
    : notify_(std::move(notify)) {
  if (id) id_.emplace(*id);
}

void eventStreamReader::reserve(std::size_t bytes) { pending_.reserve(bytes); }

bool eventStreamReader::feed(std::string_view piece) {
  if (picked_) return true;
  appendNormalised(pending_, piece, pendingCR_);
  return takeCompleteEvents();
}

bool eventStreamReader::finish() {
  if (picked_) return true;
  if (pendingCR_) {
    pending_ += '\r';
    pendingCR_ = false;
  }
  if (takeCompleteEvents()) return true;
  takeEvent(pending_, std::exchange(valueFirst_, false));
  pending_.clear();
  searchFrom_ = 0;
  return picked_.has_value();
}

bool eventStreamReader::takeCompleteEvents() {
  // Events are cut from the front, scanning forward, exactly as a whole-body
  // cut would; the consumed text is dropped once per call so that a piece
  // holding many events costs one move of the rest, not one per event.
  std::string_view rest = pending_;
  std::size_t from = searchFrom_;
  bool found = false;
  for (std::size_t sep; (sep = rest.find(kSeparator, from)) != std::string_view::npos;) {
    if (takeEvent(rest.substr(0, sep), std::exchange(valueFirst_, false))) {
      found = true;
      break;
    }
    rest.remove_prefix(sep + kSeparator.size());
    from = 0;
  }
  if (found) {
    pending_.clear();
    searchFrom_ = 0;
    return true;
  }
  pending_.erase(0, pending_.size() - rest.size());
  // A separator may start at the last byte and end with the next piece.
  searchFrom_ = pending_.empty() ? 0 : pending_.size() - 1;
  dropBeforeValue();
  return false;
}

void eventStreamReader::dropBeforeValue() {
  if (valueFirst_ || pending_.size() > kValueLookLimit) return;
  for (std::string_view rest = pending_;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("data:")) {
      // Up to an opening brace, only white space follows the colon: the
      // brace is where the value starts, whatever comes after it.
      const std::string_view value = text::trimLeftSpace(line.substr(5));
      if (value.empty() || value.front() != '{') return;
      const std::size_t at = static_cast<std::size_t>(value.data() - pending_.data());
      pending_.erase(0, at);
      searchFrom_ -= std::min(searchFrom_, at);
      valueFirst_ = true;
      return;
    }
    // A line not yet complete may still be the first data line.
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
  }
}

bool eventStreamReader::takeEvent(std::string_view event, bool valueFirst) {
  std::string joined;
  const std::optional<std::string_view> data = eventData(event, joined, valueFirst);
  if (!data) return false;
  // Tested and read in one pass: an answer of megabytes is walked once here.
  jsonRPCEnvelope env;
  const std::optional<json::validText> m = readEnvelopeIfValid(*data, env);
  if (!m) return false;
  const rawJSON id = id_ ? rawJSON(*id_) : std::nullopt;
  if (env.ID && idsEqual(env.ID, id) && (env.Result || env.Error)) {
    picked_ = keep(m->text(), joined, true);
    return true;
  }
  // A notification on the request's stream; requests from the desktop (a
  // method with an id) have no way back and are left out.
  if (notify_ && env.Method && !env.ID) {
    const std::string method = env.methodName();
    notify_(method, keep(m->text(), joined, false));
  }
  return false;
}

std::string eventStreamReader::keep(std::string_view message, std::string& joined, bool last) {
  if (!joined.empty() && message.data() == joined.data()) return std::move(joined);
  const char* const held = pending_.data();
  const bool inPending =
      message.data() >= held && message.data() + message.size() <= held + pending_.size();
  // The last message, when it is most of what is held (a large answer),
  // takes the held text's buffer, cut down to the message in place, instead
  // of a copy: the reader stops at it, so nothing held is needed any more.
  if (last && inPending && message.size() >= pending_.capacity() / 2) {
    const std::size_t from = static_cast<std::size_t>(message.data() - held);
    std::string out = std::exchange(pending_, std::string());
    out.resize(from + message.size());
    out.erase(0, from);
    searchFrom_ = 0;
    return out;
  }
  return std::string(message);
}

}  // namespace quzel::relay
