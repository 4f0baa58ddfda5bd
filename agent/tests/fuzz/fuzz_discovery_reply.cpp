// From the bytes a receive cycle reads to what the agent would do with them:
// the record it takes or the line that rejects it, the trace lines, the share
// names after the reconcile cycle's cut, and the drive's name in Explorer.
//
// Input layout:
//   byte 0   bit 0: the form of the body (clear: a message that is sealed here
//            first, so the fuzzer can reach past the cipher to the record
//            checks; set: the datagram as received); bits 1-2: how many
//            adapters follow (0-3); with none, bit 3 chooses between no
//            adapter list at all (set) and a fixed list of two adapters
//   per adapter: one byte k (bit 0: a second address; bit 1: the first
//            address unreadable; bit 2: its mask unreadable), then 8 bytes
//            per address: the address and its mask, big-endian
//   4 bytes  the sender's address, big-endian
//   the rest the body
//
// The connect call cannot be asked for the logged-on user's credentials: the
// seam takes the user name and password as texts and has no way to say NULL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/settings.h"
#include "protocol/packet_cipher.h"
#include "discovery/reply.h"
#include "protocol/wire.h"
#include "platform/platform.h"

namespace {

const std::vector<platform::Adapter>& FixedAdapters() {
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

struct Reader {
  const uint8_t* data;
  size_t size;
  bool Take(size_t n) const { return size >= n; }
  uint8_t Byte() {
    const uint8_t b = *data;
    ++data, --size;
    return b;
  }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | Byte();
    return w;
  }
};

bool HasControlByte(const std::string& text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// What may stand after \\router\ in a remote path, written apart from the
// agent's own check so that the two can be held against each other.
bool PlainForAPath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 32 || HasControlByte(name)) return false;
  return name.find_first_of("\\/:*?\"<>|") == std::string::npos;
}

bool IsUnicast(uint32_t a) { return (a >> 24) != 0 && (a >> 24) != 127 && (a >> 24) < 224; }

// The router is another host of a real LAN subnet of one of the adapters.
bool HostOnAnAdapterSubnet(uint32_t r, const std::vector<platform::Adapter>& adapters) {
  bool onSubnet = false;
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses) {
      const auto a = platform::ParseIPv4(entry.address);
      const auto m = platform::ParseIPv4(entry.mask);
      if (a && *a == r) return false;  // the PC itself
      if (!a || !m || *a == 0) continue;
      int prefix = 0;
      while (prefix < 32 && (*m & (0x80000000u >> prefix))) ++prefix;
      const uint32_t expected = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
      if (*m != expected || prefix < 8) continue;
      if ((r & *m) != (*a & *m)) continue;
      const uint32_t host = r & ~*m;
      if (prefix <= 30 && (host == 0 || host == ~*m)) continue;
      onSubnet = true;
    }
  return onSubnet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings().packet_key = "t3stk3y0t3stk3y1t3stk3y2t3stk3y3";
  Settings().default_router_ipaddr = "192.168.1.1";
  SetPacketClock([] { return int64_t{1765000000}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  if (!in.Take(1)) return 0;
  const uint8_t form = in.Byte();
  const bool raw = form & 1;
  const int adapterCount = (form >> 1) & 3;
  std::vector<platform::Adapter> chosen;
  for (int i = 0; i < adapterCount; ++i) {
    if (!in.Take(1)) return 0;
    const uint8_t k = in.Byte();
    platform::Adapter adapter;
    for (int n = 0; n < 1 + (k & 1); ++n) {
      if (!in.Take(8)) return 0;
      std::string address = platform::FormatIPv4(in.Word());
      std::string mask = platform::FormatIPv4(in.Word());
      if (n == 0 && (k & 2)) address = "";
      if (n == 0 && (k & 4)) mask = "";
      adapter.addresses.push_back({address, mask});
    }
    chosen.push_back(adapter);
  }
  static const std::vector<platform::Adapter> none;
  const std::vector<platform::Adapter>& adapters =
      adapterCount > 0 ? chosen : ((form & 8) ? none : FixedAdapters());
  if (!in.Take(4)) return 0;
  const uint32_t from = in.Word();

  std::vector<uint8_t> message(kMessageSize, 0);
  std::vector<uint8_t> datagram;
  if (raw) {
    datagram.assign(in.data, in.data + in.size);
  } else {
    std::memcpy(message.data(), in.data, in.size < kMessageSize ? in.size : kMessageSize);
    std::memcpy(plain_buf, message.data(), kMessageSize);
    Check(EncryptPacket());
    datagram.assign(cipher_buf, cipher_buf + kDatagramSize);
  }

  const discovery::OpenedDatagram opened =
      discovery::OpenDatagram(datagram.data(), datagram.size(), from, adapters, Settings().default_router_ipaddr);
  if (!raw) Check(std::memcmp(plain_buf, message.data(), kMessageSize) == 0);
  if (opened.kind == discovery::Opened::NotReply) return 0;
  Check(std::memcmp(plain_buf, "Tarnic_USB_ack", 14) == 0);
  Check(std::memcmp(&opened.record, plain_buf + discovery::kRecordOffset, sizeof opened.record) == 0);
  if (opened.kind == discovery::Opened::Rejected) {
    Check(!opened.why.empty());
    Check(!HasControlByte("Reply rejected: " + opened.why));
    return 0;
  }

  // Taken: every text the agent reads stays within its field, and what the
  // checks promised holds for what the drive mapping will use.
  const RouterInfo& r = opened.record;
  std::string address = FieldText(r.router_ipaddr);
  Check(address.size() <= 16 && FieldText(r.router_name).size() <= 129 && FieldText(r.username).size() <= 33 &&
        FieldText(r.password).size() <= 33 && FieldText(r.savely_removed).size() <= 27);
  if (address.empty()) address = Settings().default_router_ipaddr;
  const auto router = platform::ParseIPv4(address);
  Check(router && *router == from && IsUnicast(*router));
  Check(HostOnAnAdapterSubnet(*router, adapters));

  for (const std::string& line : discovery::TakenRecordLines(r)) Check(!HasControlByte(line));
  for (int s = 0; s < kSlotCount; ++s) {
    const std::string used = ShareNameAsUsed(FieldText(r.share_name[s]));
    if (used.empty()) continue;
    Check(PlainForAPath(used));
    const std::string path = "\\\\" + address + "\\" + used;
    Check(path.find('\\', 2) == 2 + address.size() && path.find('\\', 3 + address.size()) == std::string::npos);
    Check(!HasControlByte(DriveLabel(used, r)));
  }
  return 0;
}
