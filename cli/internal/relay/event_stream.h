// Event-stream answers of the desktop endpoint: their JSON messages, and the
// one that answers a request. Inside the relay module only; a reader is fed
// by one thread at a time (the HTTP client's).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/records.h"

namespace quzel::relay {

/// The joined data of every event whose data is valid JSON, in stream order.
std::vector<std::string> parseSSEJSONRPCMessages(std::string_view body);

/// The first message that is an object with an "id" equal to `id` and a
/// "result" or "error" member.
std::optional<std::string> pickJSONRPCResponse(const std::vector<std::string>& messages,
                                               rawJSON id);

/// Reads an event stream as it arrives and stops at the first event that
/// `pickJSONRPCResponse` would pick: the same events, data rules and pick
/// rules as the two functions above.
class eventStreamReader {
 public:
  /// Receives each notification that comes before the answer, in stream
  /// order, with its method name.
  using notificationSink = std::function<void(std::string_view method, std::string message)>;

  explicit eventStreamReader(rawJSON id, notificationSink notify = {});
  /// Makes room for a stream of `bytes` bytes, when its length is known
  /// ahead, so that the text held grows once. May throw std::bad_alloc.
  void reserve(std::size_t bytes);
  /// Feeds the next piece of the body. True once the answer has been found.
  bool feed(std::string_view piece);
  /// Ends the stream (its last event needs no blank line). True when an
  /// answer has been found.
  bool finish();
  /// The picked message, once found.
  const std::optional<std::string>& picked() const { return picked_; }
  /// Moves the picked message out, leaving the reader without one.
  std::optional<std::string> takePicked() { return std::exchange(picked_, std::nullopt); }

 private:
  /// Cuts the complete events out of `pending_` and looks at each; true once
  /// one answers.
  bool takeCompleteEvents();
  /// `valueFirst` when the event starts with its first data line's value.
  bool takeEvent(std::string_view event, bool valueFirst);
  /// Lets go of what stands before the value of the first data line of the
  /// event being read, when that value is an object and comes early: a large
  /// answer, which is kept in the bytes it was read into, then starts where
  /// they start and need not be moved there.
  void dropBeforeValue();
  /// `message` (a view into `pending_` or `joined`) as a string of its own;
  /// `last` when the reader stops at it, so that it may take `pending_`.
  std::string keep(std::string_view message, std::string& joined, bool last);

  std::optional<std::string> id_;
  notificationSink notify_;
  std::string pending_;         // normalised text whose last event is not complete
  std::size_t searchFrom_ = 0;  // no separator starts before this offset
  bool pendingCR_ = false;      // a "\r" held back until the next byte is known
  bool valueFirst_ = false;     // `pending_` starts with a first data line's value
  std::optional<std::string> picked_;
};

}  // namespace quzel::relay
