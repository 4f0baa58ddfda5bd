// Datagrams as a router or an agent puts them on the wire: sealed and opened
// with the test key, and a reply laid out by the wire offsets.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet_cipher.h"
#include "protocol/wire.h"

namespace test {

inline const std::string kTestKey = "t3stk3y0t3stk3y1t3stk3y2t3stk3y3";

inline std::vector<uint8_t> Seal(const uint8_t* message, size_t size = kMessageSize) {
  std::memset(plain_buf, 0, sizeof plain_buf);
  std::memcpy(plain_buf, message, size);
  EncryptPacket();
  return std::vector<uint8_t>(cipher_buf, cipher_buf + kDatagramSize);
}

inline std::vector<uint8_t> Open(const std::vector<uint8_t>& datagram) {
  std::memset(cipher_buf, 0, sizeof cipher_buf);
  std::memcpy(cipher_buf, datagram.data(), std::min(datagram.size(), sizeof cipher_buf));
  DecryptPacket();
  return std::vector<uint8_t>(plain_buf, plain_buf + kMessageSize);
}

// A reply message laid out by the wire offsets, not by the record struct, so
// that a slip in the struct shows.
struct ReplyMessage {
  uint8_t bytes[kMessageSize] = {};
  ReplyMessage() { std::memcpy(bytes, "Tarnic_USB_ack", 14); }  // 0..13: prefix, no terminator
  // Writes text at a message offset; at most `width` bytes, no terminator added.
  ReplyMessage& Put(size_t offset, size_t width, const std::string& text) {
    std::memset(bytes + offset, 0, width);
    std::memcpy(bytes + offset, text.data(), std::min(text.size(), width));
    return *this;
  }
  ReplyMessage& Address(const std::string& t) { return Put(14, 16, t); }    // router_ipaddr
  ReplyMessage& Name(const std::string& t) { return Put(30, 129, t); }      // router_name
  ReplyMessage& User(const std::string& t) { return Put(159, 33, t); }      // username
  ReplyMessage& Password(const std::string& t) { return Put(192, 33, t); }  // password
  ReplyMessage& Share(int slot, const std::string& t) { return Put(225 + 33 * slot, 33, t); }  // share_name
  ReplyMessage& Flags(const std::string& t) { return Put(1083, 27, t); }    // savely_removed
  std::vector<uint8_t> Sealed() const { return Seal(bytes); }
};

}  // namespace test
