// From the bytes a receive cycle reads to the record it would take.
//
// Input layout: byte 0 picks the form (even: the rest is a message that is
// sealed here first, so the fuzzer can reach past the cipher to the record
// checks; odd: the rest is the datagram as received), bytes 1..4 are the
// sender's address, big-endian.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings/settings.h"
#include "discovery/packet_cipher.h"
#include "discovery/reply.h"
#include "discovery/wire.h"
#include "platform/platform.h"

namespace {

const std::vector<platform::Adapter>& Adapters() {
  static const std::vector<platform::Adapter> adapters = [] {
    std::vector<platform::Adapter> list(2);
    list[0].addresses = {{"192.168.1.10", "255.255.255.0"}};
    list[1].addresses = {{"10.0.0.5", "255.0.0.0"}, {"172.16.0.1", "255.255.0.0"}};
    return list;
  }();
  return adapters;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings().packet_key = "t3stk3y0t3stk3y1t3stk3y2t3stk3y3";
  Settings().default_router_ipaddr = "192.168.1.1";
  SetPacketClock([] { return int64_t{1765000000}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool raw = data[0] & 1;
  const uint32_t from = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  const uint8_t* body = data + 5;
  const size_t body_size = size - 5;

  std::vector<uint8_t> message(kMessageSize, 0);
  std::vector<uint8_t> datagram;
  if (raw) {
    datagram.assign(body, body + body_size);
  } else {
    std::memcpy(message.data(), body, body_size < kMessageSize ? body_size : kMessageSize);
    std::memcpy(plain_buf, message.data(), kMessageSize);
    EncryptPacket();
    datagram.assign(cipher_buf, cipher_buf + kDatagramSize);
  }

  const discovery::OpenedDatagram opened =
      discovery::OpenDatagram(datagram.data(), datagram.size(), from, Adapters(), Settings().default_router_ipaddr);
  if (!raw) Check(std::memcmp(plain_buf, message.data(), kMessageSize) == 0);
  if (opened.kind == discovery::Opened::NotReply) return 0;
  Check(std::memcmp(plain_buf, "Tarnic_USB_ack", 14) == 0);
  Check(std::memcmp(&opened.record, plain_buf + discovery::kRecordOffset, sizeof opened.record) == 0);
  if (opened.kind == discovery::Opened::Rejected) {
    Check(!opened.why.empty());
    return 0;
  }
  // Taken: every text the agent reads stays within its field, and what the
  // checks promised holds for what the drive mapping will use.
  const RouterInfo& r = opened.record;
  std::string address = FieldText(r.router_ipaddr);
  Check(address.size() <= 16 && FieldText(r.router_name).size() <= 129 && FieldText(r.username).size() <= 33 &&
        FieldText(r.password).size() <= 33 && FieldText(r.savely_removed).size() <= 27);
  if (address.empty()) address = Settings().default_router_ipaddr;
  const auto parsed = platform::ParseIPv4(address);
  Check(parsed && *parsed == from);
  for (int s = 0; s < kSlotCount; ++s) {
    const std::string name = FieldText(r.share_name[s]);
    Check(name.size() <= kShareNameWidth);
    Check(name.empty() || discovery::IsPlainShareName(name));
    Check(name.find_first_of("\\/:") == std::string::npos);
  }
  return 0;
}
