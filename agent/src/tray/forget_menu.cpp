// The menu's way back from trust: "Forget <name>" for each trusted router and
// each paired box. What the commands name is fixed when the menu opens, so a
// router that answers while the menu is up is never the one a click acts on.
#include <string>

#include <cstring>

#include "app/agent_names.h"
#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "discovery/socket_guards.h"
#include "platform/codes.h"
#include "protocol/crypto.h"
#include "protocol/wire.h"

using platform::Os;
namespace paired = discovery::paired;

namespace {

// The box forgets the PC too: an unpair request with the ticket of its last
// reply, which it honours once. Sent on every adapter from a socket of its
// own; its farewell, if it comes, is for nobody any more.
bool TellBoxToForget(const pairing::Pairing& p, const std::vector<platform::Adapter>& adapters) {
  if (!p.ticket) return false;
  paired::Request request{};
  std::memcpy(request.pc_id, p.pc_id.data(), sizeof request.pc_id);
  if (!platform::crypto::RandomBytes(request.nonce, sizeof request.nonce)) return false;
  request.kind = paired::RequestKind::Unpair;
  std::memcpy(request.ticket, p.ticket->data(), sizeof request.ticket);
  const std::vector<uint8_t> datagram = paired::BuildRequest(p.keys, request);
  const discovery::SocketLayer layer;
  if (datagram.empty() || !layer) return false;
  const discovery::UdpSocket s;
  platform::Platform& os = Os();
  if (!s || !os.Bind(s.get(), 0, 0)) return false;
  os.SetSockOpt(s.get(), platform::SockOpt::MulticastLoop, 0);
  os.SetSockOpt(s.get(), platform::SockOpt::MulticastTtl, discovery::kMulticastTtl);
  bool sent = false;
  for (const platform::Adapter& adapter : adapters) {
    if (adapter.addresses.empty()) continue;
    const uint32_t local = platform::ParseIPv4(adapter.addresses.front().address).value_or(0);
    if (local == 0 || !os.SetSockOpt(s.get(), platform::SockOpt::MulticastIf, local)) continue;
    sent = os.SendTo(s.get(), datagram.data(), static_cast<uint32_t>(datagram.size()), discovery::kGroupAddress,
                     discovery::kPort) || sent;
  }
  return sent;
}

}  // namespace

void TMainForm::PrepareMenu() {
  trust_offer = stranger;
  forget_offers.clear();
  for (const pairing::Pairing& p : pairings) {
    ForgetOffer offer;
    offer.box = true;
    offer.box_id = p.box_id;
    offer.name = Printable(p.box_name);
    forget_offers.push_back(offer);
  }
  for (const home::HomeNetwork& router : trusted_routers.All()) {
    ForgetOffer offer;
    offer.router = router;
    offer.name = platform::FormatIPv4(router.router);
    for (const Source& source : sources)
      if (source.box_id.empty() && source.heard == router) offer.name = RouterName(source.record);
    forget_offers.push_back(offer);
  }
  if (forget_offers.size() > ForgetItems.size()) forget_offers.resize(ForgetItems.size());
  for (size_t i = 0; i < ForgetItems.size(); ++i) {
    ForgetItems[i].Visible = i < forget_offers.size();
    if (i < forget_offers.size()) ForgetItems[i].Caption = lang_text_31 + " " + forget_offers[i].name;
  }
}

void TMainForm::ForgetClick(size_t index) {
  if (index >= forget_offers.size() || stopping) return;
  const ForgetOffer offer = forget_offers[index];
  forget_offers.clear();
  std::string key;
  if (offer.box) {
    bool found = false;
    for (auto it = pairings.begin(); it != pairings.end();) {
      if (it->box_id != offer.box_id) {
        ++it;
        continue;
      }
      found = true;
      if (!TellBoxToForget(*it, cycle_adapters))
        Trace("The box " + offer.name + " is not told: it has not answered since the agent started");
      it = pairings.erase(it);
    }
    if (!found) return;
    SavePairings();
    key = "box " + pairing::IdText(offer.box_id);
  } else {
    if (!trusted_routers.Remove(offer.router)) return;
    vcl::TRegistry reg;
    if (!reg.OpenKey(kAgentKey, true) || !reg.WriteString("trusted_routers", trusted_routers.ToText()))
      Trace("trusted_routers can't be written");
    key = "router " + offer.router.mac;
  }
  Trace("Forgotten by the user: " + offer.name);
  // Its drives go quietly; nothing it says is taken any more.
  LetGoOfDrives(key);
  LetGoOfSource(key);
}
