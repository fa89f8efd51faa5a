#include "relay/message.h"

#include <utility>

namespace quzel::relay {

inboundMessage::inboundMessage(json::validString line) : inboundMessage(json::validText()) {
  bytes_ = std::move(line);
  text_ = bytes_.view();
  read();
}

std::unique_ptr<inboundMessage> inboundMessage::borrowing(json::validText borrowed) {
  std::unique_ptr<inboundMessage> m(new inboundMessage(borrowed));
  m->read();
  return m;
}

std::unique_ptr<inboundMessage> inboundMessage::takeIfValid(std::string&& line) {
  std::unique_ptr<inboundMessage> m(new inboundMessage(json::validText()));
  // The bytes are read where they stay, so that the views read point into
  // them.
  m->taken_ = std::move(line);
  rawJSON paramsMeta;
  std::optional<json::validText> valid = readEnvelopeIfValid(m->taken_, m->env, &paramsMeta);
  if (!valid) {
    line = std::move(m->taken_);
    return nullptr;
  }
  m->text_ = *valid;
  m->readRest(paramsMeta);
  return m;
}

inboundMessage::inboundMessage(json::validText borrowed) : text_(borrowed) {}

void inboundMessage::read() {
  rawJSON paramsMeta;
  readEnvelope(text_, env, &paramsMeta);
  readRest(paramsMeta);
}

void inboundMessage::readRest(rawJSON paramsMeta) {
  if (json::kindOf(json::trimWhitespace(text_.text())) == json::kind::array) {
    batch = true;
    return;
  }
  method = env.methodName();
  meta = era::readMetaEnvelope(paramsMeta);
}

}  // namespace quzel::relay
