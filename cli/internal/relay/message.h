// One message from the agent as the relay reads it: once, when its line is
// taken. What every later step needs of its envelope (jsonrpc, id, method,
// params and the era's `_meta` envelope) travels with the bytes in this one
// record, from the reading loop through dispatch to forwarding. Inside the
// relay module only; a record is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "json/json.h"
#include "relay/era.h"
#include "relay/records.h"

namespace quzel::relay {

/// The record's views point into its own bytes, so it neither moves nor
/// copies: it travels by `std::unique_ptr`.
class inboundMessage {
 public:
  /// Takes the line's bytes over and reads its envelope.
  explicit inboundMessage(json::validString line);
  /// Reads `borrowed`, whose bytes the caller keeps unchanged for the
  /// record's whole life (a caller that waits for the message's outcome).
  static std::unique_ptr<inboundMessage> borrowing(json::validText borrowed);
  /// Takes `line` over when it is valid JSON, testing it and reading its
  /// envelope in one pass over its bytes; null, leaving `line` as it was,
  /// when it is not valid.
  static std::unique_ptr<inboundMessage> takeIfValid(std::string&& line);
  inboundMessage(const inboundMessage&) = delete;
  inboundMessage& operator=(const inboundMessage&) = delete;

  /// The bytes as they came.
  json::validText text() const { return text_; }

  /// The line is an array: a batch, whose members are messages of their own
  /// (nothing below is read).
  bool batch = false;
  /// The envelope's members (views into the bytes; all absent when the line
  /// is not an object).
  jsonRPCEnvelope env;
  /// The method as text; empty when absent or not a string.
  std::string method;
  /// The era's envelope in params._meta.
  era::envelope meta;

  /// A result or an error without a method: a reply from the agent.
  bool isReply() const { return !env.Method && (env.Result || env.Error); }

 private:
  explicit inboundMessage(json::validText borrowed);
  void read();
  // What is read besides the envelope, once `env` is read.
  void readRest(rawJSON paramsMeta);

  json::validString bytes_;  // empty when borrowed or taken by `takeIfValid`
  std::string taken_;        // the bytes taken by `takeIfValid`
  json::validText text_;
};

}  // namespace quzel::relay
