// The requests of a receive cycle: one datagram per adapter, each from its own
// socket bound to the protocol's port and pinned to the adapter's address.
#include <algorithm>
#include <cstring>

#include "app/main_form.h"
#include "app/trace.h"
#include "protocol/packet_cipher.h"
#include "discovery/socket_guards.h"
#include "protocol/wire.h"
#include "platform/platform.h"

using platform::Os;
using platform::SockOpt;

namespace {
constexpr char kNoAddress[] = "0.0.0.0";
}

bool TMainForm::SendOnAllAdapters() {
  std::memset(local_ipaddr, 0, sizeof local_ipaddr);
  // The receive cycle checks replies against this same list, so a failed
  // listing leaves it empty and no reply of this cycle can match a subnet.
  cycle_adapters.clear();
  if (Os().GetAdapters(cycle_adapters) != 0) {
    cycle_adapters.clear();
    std::strcpy(local_ipaddr, kNoAddress);
    return false;
  }
  // Once paired, a router of the original protocol is asked only when the
  // user still wants one heard.
  if (!LegacyAllowed()) return true;
  // A paired box hears of a removal by its own request; a router of the
  // original protocol, by the slot its own list gave the share.
  const int32_t asked = remove_req;
  const int32_t askedIndex = remove_index;
  const Source* lister = asked ? SlotSource(static_cast<unsigned>(remove_index)) : nullptr;
  const int32_t removal = lister && !lister->box_id.empty() ? 0 : asked;
  if (lister) remove_index = slot_share[asked ? remove_index : 0];
  const home::HomeNetwork& removalHome = lister ? lister->heard : home_network;
  for (const platform::Adapter& adapter : cycle_adapters) {
    if (adapter.addresses.empty()) continue;
    // A removal request is for the trusted router: other networks get the
    // plain request.
    const bool toHome = !removalHome.Known() || home::OnHomeSubnet(removalHome, {adapter});
    remove_req = toHome ? removal : 0;
    // Only the first address of an adapter is used: one request per adapter.
    const std::string& first = adapter.addresses.front().address;
    std::memset(local_ipaddr, 0, sizeof local_ipaddr);
    std::memcpy(local_ipaddr, first.data(), std::min(first.size(), sizeof local_ipaddr - 1));
    if (first == kNoAddress) continue;
    // A cipher that failed once fails for every adapter: the cycle sends nothing.
    if (!SendPacket()) break;
  }
  remove_req = asked;
  remove_index = askedIndex;
  return true;
}

bool TMainForm::SendPacket() {
  platform::Platform& os = Os();
  const discovery::UdpSocket s;
  if (!s) {
    Trace("Create socket failed");
    return true;
  }
  // The listening socket of the cycle holds the same port.
  if (!os.SetSockOpt(s.get(), SockOpt::ReuseAddr, 1)) Trace("(SendPacket) Fail to SetSockopt SO_REUSEADDR");
  if (!os.Bind(s.get(), 0, discovery::kPort)) {
    Trace("Bind socket failed");
    return true;
  }
  if (!os.SetSockOpt(s.get(), SockOpt::MulticastLoop, 0)) Trace("(SendPacket) set IP_MULTICAST_LOOP failed.");
  if (!os.SetSockOpt(s.get(), SockOpt::MulticastTtl, discovery::kMulticastTtl))
    Trace("(SendPacket) set IP_MULTICAST_TTL failed.");
  // As inet_addr would: text that is no address becomes INADDR_NONE.
  const uint32_t local = platform::ParseIPv4(FieldText(local_ipaddr)).value_or(0xFFFFFFFFu);
  if (!os.SetSockOpt(s.get(), SockOpt::MulticastIf, local)) {
    Trace("(SendPacket) Fail to SetSockopt IP_MULTICAST_IF when Plumet.");
    return true;
  }
  if (!os.SetSockOpt(s.get(), SockOpt::AddMembership, discovery::kGroupAddress, local)) {
    Trace("(SendPacket) Fail to SetSockopt IP_ADD_MEMBERSHIP");
    return true;
  }
  uint8_t message[kMessageSize];
  discovery::BuildRequest(message, remove_req != 0, remove_index);
  std::memset(cipher_buf, 0, sizeof cipher_buf);
  std::memset(plain_buf, 0, sizeof plain_buf);
  std::memcpy(plain_buf, message, sizeof message);
  if (!EncryptPacket()) {
    // The buffer holds zeros, not a request: sending it would only look like one.
    Trace("Encrypt failed, no request sent");
    return false;
  }
  if (!os.SendTo(s.get(), cipher_buf, kDatagramSize, discovery::kGroupAddress, discovery::kPort))
    Trace("sendto failed (Encrypt)");
  else
    ++requests_out;
  Trace(std::string("Send Packet from address ") + FieldText(local_ipaddr));
  return true;
}
