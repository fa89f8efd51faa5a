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

inboundMessage::inboundMessage(json::validText borrowed) : text_(borrowed) {}

void inboundMessage::read() {
  const std::string_view text = text_.text();
  if (json::kindOf(json::trimWhitespace(text)) == json::kind::array) {
    batch = true;
    return;
  }
  rawJSON paramsMeta;
  readEnvelope(text_, env, &paramsMeta);
  method = env.methodName();
  meta = era::readMetaEnvelope(paramsMeta);
}

}  // namespace quzel::relay
