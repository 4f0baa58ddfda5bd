/*
 * Decrypts a received datagram and decides whether the router record it carries may be taken.
 * OpenDatagram copies the bytes into the shared cipher buffer, decrypts into the plain buffer, and
 * stops unless the result classifies as a reply. It then copies out the record and runs
 * RejectReason. RejectReason applies its checks in a fixed order and returns the first failure's
 * reason, so each rejection names one cause.
 */
#include "discovery/reply.h"

#include <cstring>

#include "protocol/packet_cipher.h"
#include "protocol/wire.h"

namespace discovery {

namespace {

bool IsUnicastHost(uint32_t a) {
  const uint32_t top = a >> 24;
  return top != 0 && top != 127 && top < 224;
}

bool IsOwnAddress(uint32_t a, const std::vector<platform::Adapter>& adapters) {
  // An entry whose address does not parse never equals a.
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses)
      if (platform::ParseIPv4(entry.address) == a) return true;
  return false;
}

// A host of the subnet: neither its network nor its broadcast address, except
// on a /31, whose two addresses are both hosts.
bool IsHostOn(uint32_t a, uint32_t address, uint32_t mask) {
  if ((a & mask) != (address & mask)) return false;
  const uint32_t host = a & ~mask;
  return mask >= 0xFFFFFFFEu || (host != 0 && host != ~mask);
}

bool OnLocalSubnet(uint32_t a, const std::vector<platform::Adapter>& adapters) {
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses) {
      auto address = platform::ParseIPv4(entry.address);
      auto mask = platform::ParseIPv4(entry.mask);
      // An adapter without an address, or with a mask no LAN has, names no subnet.
      if (!address || !mask || *address == 0 || !IsLanMask(*mask)) continue;
      if (IsHostOn(a, *address, *mask)) return true;
    }
  return false;
}

}  // namespace

bool IsLanMask(uint32_t mask) {
  const uint32_t host = ~mask;
  return mask >= 0xFF000000u && (host & (host + 1)) == 0;
}

std::string RejectReason(const RouterInfo& record, uint32_t from, const std::vector<platform::Adapter>& adapters,
                         const std::string& default_router_ipaddr) {
  std::string named = FieldText(record.router_ipaddr);
  // A record that names no router is checked against the configured default instead.
  if (named.empty()) named = default_router_ipaddr;
  const auto router = platform::ParseIPv4(named);
  // Printable here, because the text failed to parse and may hold anything.
  if (!router) return "router address " + Printable(named) + " is not a dotted IPv4 address";
  if (!IsUnicastHost(*router)) return "router address " + named + " is not a unicast host address";
  if (IsOwnAddress(*router, adapters)) return "router address " + named + " is an address of this PC";
  if (!OnLocalSubnet(*router, adapters)) return "router address " + named + " is not on a local subnet";
  // The router must be the sender itself, so a record naming another host is refused.
  if (from != *router) return "sent by " + platform::FormatIPv4(from) + ", not by router address " + named;
  for (int s = 0; s < kSlotCount; ++s) {
    const std::string listed = FieldText(record.share_name[s]);
    const std::string used = ShareNameAsUsed(listed);
    // An empty slot is not checked.
    if (!used.empty() && !IsPlainShareName(used))
      return "share name \"" + Printable(listed) + "\" in slot " + std::to_string(s) + " is not a plain share name";
  }
  return {};
}

std::vector<std::string> TakenRecordLines(const RouterInfo& record) {
  return {"router_ipaddr=" + Printable(FieldText(record.router_ipaddr)),
          "MainForm->usb_device[0]=" + Printable(FieldText(record.share_name[0])),
          "MainForm->usb_device[1]=" + Printable(FieldText(record.share_name[1])),
          "router_name=" + Printable(FieldText(record.router_name)),
          "username=" + Printable(FieldText(record.username)),
          "password=********",
          "savely_removed=" + Printable(FieldText(record.savely_removed))};
}

OpenedDatagram OpenDatagram(const uint8_t* bytes, size_t size, uint32_t from,
                            const std::vector<platform::Adapter>& adapters,
                            const std::string& default_router_ipaddr) {
  std::memset(cipher_buf, 0, kDatagramSize);
  // Shorter input is zero-padded and longer input is cut to kDatagramSize.
  if (size) std::memcpy(cipher_buf, bytes, size < kDatagramSize ? size : kDatagramSize);
  DecryptPacket();
  OpenedDatagram out;
  // Anything else returns NotReply with an empty record and no reason.
  if (Classify(plain_buf) != MessageKind::Reply) return out;
  std::memcpy(&out.record, plain_buf + kRecordOffset, sizeof out.record);
  out.why = RejectReason(out.record, from, adapters, default_router_ipaddr);
  out.kind = out.why.empty() ? Opened::Reply : Opened::Rejected;
  return out;
}

}  // namespace discovery
