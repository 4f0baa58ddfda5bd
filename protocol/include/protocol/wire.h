// The messages of the discovery protocol, before sealing: the agent's two
// requests and the router's reply that carries its record.
#pragma once
#include <cstdint>

#include "protocol/packet_cipher.h"
#include "protocol/router_info.h"

namespace discovery {

constexpr uint32_t kGroupAddress = 0xEA020207;  // 234.2.2.7, host order
constexpr uint16_t kPort = 14677;                // destination and source port alike
constexpr uint32_t kMulticastTtl = 3;

constexpr char kRequestText[] = "Tarnic_USB_req";
constexpr char kRemoveText[] = "Tarnic_USB_remove_req";
constexpr char kReplyText[] = "Tarnic_USB_ack";
constexpr size_t kRequestTextLen = sizeof kRequestText - 1;  // 14
constexpr size_t kRemoveTextLen = sizeof kRemoveText - 1;    // 21
constexpr size_t kReplyTextLen = sizeof kReplyText - 1;      // 14
// The slot byte of a removal stands where the text's terminator would.
constexpr size_t kRemoveSlotOffset = kRemoveTextLen;
constexpr size_t kRecordOffset = kReplyTextLen;

// A request message: discovery, or removal of the slot in index's low byte.
// Every other byte is zero.
void BuildRequest(uint8_t message[kMessageSize], bool remove, int32_t index);
// A reply message carrying the record; the bytes after the record are zero.
void BuildReply(uint8_t message[kMessageSize], const RouterInfo& record);

enum class MessageKind { Discovery, Removal, Reply, Other };
// What an opened message is, by its prefix; slot is set for a removal.
MessageKind Classify(const uint8_t message[kMessageSize], uint8_t* slot = nullptr);

}  // namespace discovery
