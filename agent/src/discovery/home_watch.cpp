// The home network as the agent learns and checks it: remembered when a reply
// is taken, kept for the next logon, and asked before every connect, so that
// a reply's credentials only ever go to the router that sent it, on the
// network it came from.
#include <string>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/home_network.h"
#include "discovery/reply.h"
#include "platform/codes.h"

using platform::Os;

namespace {

const char kAgentKey[] = "\\Software\\Tarnic\\Shelvar";
const char kHomeValue[] = "home_network";
// A reply older than this no longer vouches for the network.
constexpr uint32_t kFreshReplyMs = 60000;

bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// The router the record names, as the remote paths name it.
std::optional<uint32_t> RecordRouter(const RouterInfo& info) {
  std::string named = FieldText(info.router_ipaddr);
  if (named.empty()) named = Settings().default_router_ipaddr;
  return platform::ParseIPv4(named);
}

// The router's hardware address as the neighbour table knows it now; empty
// while the table does not know it.
std::string NeighbourMac(uint32_t address) {
  std::string mac;
  if (Os().GetNeighbourMac(address, mac) != sv::kNoError) return {};
  return home::NormalMac(mac).value_or("");
}

}  // namespace

void TMainForm::LoadHomeNetwork() {
  last_reply_tick = Os().GetTickCount();  // silence counts from the start
  vcl::TRegistry reg;
  if (!reg.OpenKey(kAgentKey, false)) return;
  std::string text;
  if (reg.ReadText(kHomeValue, text) != vcl::TRegistry::Read::Ok) return;
  if (auto known = home::Parse(text)) {
    home_network = *known;
    Trace("Home network: " + home::ToText(home_network));
  } else {
    Trace(std::string(kHomeValue) + " \"" + Printable(text) + "\" is no home network: ignored");
  }
}

void TMainForm::NoteHomeReply() {
  heard_once = true;
  last_reply_tick = Os().GetTickCount();
  const auto router = RecordRouter(router_info);
  if (!router) return;
  auto heard = home::NetworkOf(*router, cycle_adapters);
  if (!heard) return;  // the reply passed the subnet check against these very adapters
  const bool sameRouter = heard->router == home_network.router && heard->network == home_network.network &&
                          heard->mask == home_network.mask;
  // The neighbour table is asked only while the MAC is not known: a reply that
  // passed its checks speaks for itself, and each poll stays as cheap as before.
  heard->mac = sameRouter ? home_network.mac : std::string();
  if (heard->mac.empty()) heard->mac = NeighbourMac(*router);
  if (*heard != home_network) {
    home_network = *heard;
    vcl::TRegistry reg;
    if (!reg.OpenKey(kAgentKey, true) || !reg.WriteString(kHomeValue, home::ToText(home_network)))
      Trace(std::string(kHomeValue) + " can't be written");
  }
  if (away) {
    away = false;
    open_files_told = 0;
    Trace("Back on the home network");
  }
  connect_refused.clear();
}

bool TMainForm::HeardRecently() {
  return heard_once && !TickReached(Os().GetTickCount(), last_reply_tick + kFreshReplyMs);
}

bool TMainForm::InGrace() {
  if (in_grace && TickReached(Os().GetTickCount(), grace_until)) in_grace = false;
  return in_grace;
}

bool TMainForm::OnHomeNetwork() {
  if (!home_network.Known() || !home::OnHomeSubnet(home_network, cycle_adapters)) return false;
  if (home_network.mac.empty()) return true;
  const std::string mac = NeighbourMac(home_network.router);
  return mac.empty() || mac == home_network.mac;
}

bool TMainForm::HomeAllowsConnect() {
  // Every listed share comes from a reply; before the first one of this run
  // there is nothing to vouch for.
  if (!heard_once) return true;
  std::string why;
  const auto router = RecordRouter(router_info);
  std::vector<platform::Adapter> adapters;
  if (!HeardRecently()) {
    why = "the router was last heard more than a minute ago";
  } else if (!router || *router != home_network.router) {
    why = "the record names another router than the home network's";
  } else if (Os().GetAdapters(adapters) != sv::kNoError || !home::OnHomeSubnet(home_network, adapters)) {
    why = "the PC is not on the home network";
  } else if (!home_network.mac.empty()) {
    const std::string mac = NeighbourMac(home_network.router);
    if (!mac.empty() && mac != home_network.mac) why = "the router's address answers with another MAC, " + mac;
  }
  if (why.empty()) {
    connect_refused.clear();
    return true;
  }
  if (why != connect_refused) Trace("No connect: " + why);
  connect_refused = why;
  return false;
}

const std::string& TMainForm::RouterMissingNotice(std::string& cause) {
  const platform::Adapter* adapter = home::HomeAdapter(home_network, cycle_adapters);
  if (!adapter) return lang_text_8;
  // A VPN that takes the router's address sends the requests' answers, and
  // the connects, away from the home network: checked first, since it holds
  // whatever the network's category.
  uint32_t index = 0;
  if (Os().GetBestInterface(home_network.router, index) == sv::kNoError && index != adapter->index) {
    cause = "the route to " + platform::FormatIPv4(home_network.router) + " leaves by interface " +
            std::to_string(index) + ", not by the home network's " + std::to_string(adapter->index);
    return lang_text_16;
  }
  if (Os().GetNetworkCategory(*adapter) == platform::NetworkCategory::Public) {
    cause = "the home network is Public";
    return lang_text_15;
  }
  return lang_text_8;
}
