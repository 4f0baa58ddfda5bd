#include "discovery/reply.h"

#include <cstring>

#include "discovery/packet_cipher.h"
#include "discovery/wire.h"

namespace discovery {

namespace {

// Texts from the wire go to the trace viewer, which prints them: keep control
// bytes out of it.
std::string Shown(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

bool IsUnicastHost(uint32_t a) {
  const uint32_t top = a >> 24;
  return top != 0 && top != 127 && top < 224;
}

bool OnLocalSubnet(uint32_t a, const std::vector<platform::Adapter>& adapters) {
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses) {
      auto address = platform::ParseIPv4(entry.address);
      auto mask = platform::ParseIPv4(entry.mask);
      // An adapter without an address, or with an empty mask, names no subnet.
      if (!address || !mask || *address == 0 || *mask == 0) continue;
      if ((a & *mask) == (*address & *mask)) return true;
    }
  return false;
}

}  // namespace

std::vector<platform::Adapter>& CycleAdapters() {
  static std::vector<platform::Adapter> adapters;
  return adapters;
}

bool IsPlainShareName(const std::string& name) {
  if (name == "." || name == "..") return false;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

std::string RejectReason(const RouterInfo& record, uint32_t from, const std::vector<platform::Adapter>& adapters,
                         const std::string& default_router_ipaddr) {
  std::string named = FieldText(record.router_ipaddr);
  if (named.empty()) named = default_router_ipaddr;
  const auto router = platform::ParseIPv4(named);
  if (!router) return "router address " + Shown(named) + " is not a dotted IPv4 address";
  if (!IsUnicastHost(*router)) return "router address " + named + " is not a unicast host address";
  if (!OnLocalSubnet(*router, adapters)) return "router address " + named + " is not on a local subnet";
  if (from != *router) return "sent by " + platform::FormatIPv4(from) + ", not by router address " + named;
  for (int s = 0; s < kSlotCount; ++s) {
    const std::string name = FieldText(record.share_name[s]);
    if (!name.empty() && !IsPlainShareName(name))
      return "share name \"" + Shown(name) + "\" in slot " + std::to_string(s) + " is not a plain share name";
  }
  return {};
}

OpenedDatagram OpenDatagram(const uint8_t* bytes, size_t size, uint32_t from,
                            const std::vector<platform::Adapter>& adapters,
                            const std::string& default_router_ipaddr) {
  std::memset(cipher_buf, 0, kDatagramSize);
  if (size) std::memcpy(cipher_buf, bytes, size < kDatagramSize ? size : kDatagramSize);
  DecryptPacket();
  OpenedDatagram out;
  if (Classify(plain_buf) != MessageKind::Reply) return out;
  std::memcpy(&out.record, plain_buf + kRecordOffset, sizeof out.record);
  out.why = RejectReason(out.record, from, adapters, default_router_ipaddr);
  out.kind = out.why.empty() ? Opened::Reply : Opened::Rejected;
  return out;
}

}  // namespace discovery
