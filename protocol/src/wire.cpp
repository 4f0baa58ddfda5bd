/*
 * Fills and recognizes the fixed-size plaintext messages, each starting with a fixed text and
 * zeroed after it. A removal also carries a slot byte, and a reply carries the router record's raw
 * bytes at a fixed offset. Classify tries reply, then removal, then discovery, and the first
 * matching text wins.
 */
#include "protocol/wire.h"

#include <cstring>

namespace discovery {

void BuildRequest(uint8_t message[kMessageSize], bool remove, int32_t index) {
  std::memset(message, 0, kMessageSize);
  if (remove) {
    std::memcpy(message, kRemoveText, kRemoveTextLen);
    // Only the low byte of index is kept, so 258 is sent as slot 2.
    message[kRemoveSlotOffset] = static_cast<uint8_t>(index & 0xFF);
  } else {
    std::memcpy(message, kRequestText, kRequestTextLen);
  }
}

void BuildReply(uint8_t message[kMessageSize], const RouterInfo& record) {
  std::memset(message, 0, kMessageSize);
  std::memcpy(message, kReplyText, kReplyTextLen);
  std::memcpy(message + kRecordOffset, &record, sizeof record);
}

MessageKind Classify(const uint8_t message[kMessageSize], uint8_t* slot) {
  if (std::memcmp(message, kReplyText, kReplyTextLen) == 0) return MessageKind::Reply;
  if (std::memcmp(message, kRemoveText, kRemoveTextLen) == 0) {
    if (slot) *slot = message[kRemoveSlotOffset];
    return MessageKind::Removal;
  }
  if (std::memcmp(message, kRequestText, kRequestTextLen) == 0) return MessageKind::Discovery;
  return MessageKind::Other;
}

}  // namespace discovery
