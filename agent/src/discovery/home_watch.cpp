// The home network as the agent learns and checks it: remembered when a
// trusted router's reply is taken, kept for the next logon, and asked before
// every connect, so that a reply's credentials only ever go to the router
// that sent it, on the network it came from.
#include <string>

#include "app/agent_names.h"
#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/home_network.h"
#include "discovery/reply.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

using platform::Os;

namespace {

const char kHomeValue[] = "home_network";
const char kTrustedValue[] = "trusted_routers";
// A reply older than this no longer vouches for the network.
constexpr uint32_t kFreshReplyMs = 60000;
// Trust lets the first poll after it map the router's shares.
constexpr uint32_t kPollAfterTrustMs = 250;

bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// The router the record names, as the remote paths name it.
std::optional<uint32_t> RecordRouter(const RouterInfo& info) {
  std::string named = FieldText(info.router_ipaddr);
  if (named.empty()) named = Settings().default_router_ipaddr;
  return platform::ParseIPv4(named);
}

// The router's hardware address as the neighbour table knows it now; empty
// while the table does not know it (the look-up then asks the network, so
// that the next one may).
std::string NeighbourMac(uint32_t address) {
  std::string mac;
  if (Os().GetNeighbourMac(address, mac) != sv::kNoError) return {};
  return home::NormalMac(mac).value_or("");
}

void WriteAgentValue(const char* name, const std::string& text) {
  vcl::TRegistry reg;
  if (!reg.OpenKey(kAgentKey, true) || !reg.WriteString(name, text)) Trace(std::string(name) + " can't be written");
}

}  // namespace

void TMainForm::LoadHomeNetwork() {
  last_reply_tick = Os().GetTickCount();  // silence counts from the start
  vcl::TRegistry reg;
  if (!reg.OpenKey(kAgentKey, false)) return;
  std::string text;
  if (reg.ReadText(kHomeValue, text) == vcl::TRegistry::Read::Ok) {
    if (auto known = home::Parse(text)) {
      home_network = *known;
      Trace("Home network: " + home::ToText(home_network));
    } else {
      Trace(std::string(kHomeValue) + " \"" + Printable(text) + "\" is no home network: ignored");
    }
  }
  if (reg.ReadText(kTrustedValue, text) == vcl::TRegistry::Read::Ok) {
    if (auto list = trust::TrustedRouters::Parse(text)) {
      trusted_routers = *list;
      return;
    }
    Trace(std::string(kTrustedValue) + " \"" + Printable(text) + "\" is no list of routers: ignored");
  }
  // A home remembered before there was a list is the router the user had.
  if (trusted_routers.Add(home_network)) WriteAgentValue(kTrustedValue, trusted_routers.ToText());
}

trust::Verdict TMainForm::JudgeReply(const RouterInfo& record, home::HomeNetwork& heard) {
  const auto router = RecordRouter(record);
  const auto network = router ? home::NetworkOf(*router, cycle_adapters) : std::nullopt;
  if (!network) return trust::Verdict::Stranger;  // the reply passed the subnet check against these very adapters
  heard = *network;
  // Asked at every reply: the address alone says nothing about who holds it.
  heard.mac = NeighbourMac(*router);
  const trust::Verdict verdict = trusted_routers.Judge(heard);
  if (verdict == trust::Verdict::MacUnknown) {
    const std::string who = platform::FormatIPv4(*router);
    if (mac_wait_told != who) Trace("Reply from " + who + " waits: its MAC is not known yet");
    mac_wait_told = who;
    return verdict;
  }
  mac_wait_told.clear();
  // The first router ever heard.
  if (verdict == trust::Verdict::Trusted && trusted_routers.Add(heard))
    WriteAgentValue(kTrustedValue, trusted_routers.ToText());
  return verdict;
}

void TMainForm::NoteHomeReply(const home::HomeNetwork& heard) {
  heard_once = true;
  last_reply_tick = Os().GetTickCount();
  if (stranger.heard) ForgetStranger();
  if (heard != home_network) {
    // Another trusted router (the office, say): the drives of the last one are
    // not its to reconcile.
    if (home_network.Known()) {
      Trace("Trusted router " + home::ToText(heard) + " answers instead of " + home::ToText(home_network));
      LetGoOfDrives();
    }
    home_network = heard;
    WriteAgentValue(kHomeValue, home::ToText(home_network));
  }
  if (away) {
    away = false;
    open_files_told = 0;
    Trace("Back on the home network");
  }
}

void TMainForm::NoteStranger(const RouterInfo& record, const home::HomeNetwork& heard) {
  const bool news = !stranger.heard || stranger.id != heard;
  stranger.heard = true;
  stranger.id = heard;
  stranger.record = record;
  stranger.tick = Os().GetTickCount();
  if (news) {
    const std::string name = RouterName(record);
    Trace("Another router answers: " + name + ", " + home::ToText(heard) + "; not trusted, nothing taken from it");
    TrayIconUpdate(sv::kNimModify, lang_text_18 + " " + name);
    Trust1.Caption = lang_text_19 + " " + name;
    Trust1.Visible = true;
  }
  // Its reply says nothing about the trusted router's shares: their drives
  // go quietly, as away, and come back when that router answers again.
  if (!away && home_network.Known()) {
    away = true;
    Trace("Away: another router answers where " + home::ToText(home_network) + " was");
  }
  LetGoOfDrives();
}

bool TMainForm::StrangerAnswers() {
  return stranger.heard && !TickReached(Os().GetTickCount(), stranger.tick + kFreshReplyMs);
}

void TMainForm::ForgetStranger() {
  stranger = Stranger{};
  Trust1.Visible = false;
}

void TMainForm::Trust1Click() {
  if (!stranger.heard || stopping) return;
  if (trusted_routers.Add(stranger.id)) WriteAgentValue(kTrustedValue, trusted_routers.ToText());
  Trace("Trusted by the user: " + RouterName(stranger.record) + ", " + home::ToText(stranger.id));
  ForgetStranger();
  wake_polls = {Os().GetTickCount() + kPollAfterTrustMs};
  wake_timer.SetEnabled(true);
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
  // Unknown is no proof of having left: the drives stay, though nothing connects.
  const std::string mac = NeighbourMac(home_network.router);
  return mac.empty() || mac == home_network.mac;
}

std::string TMainForm::HomeRefusal() {
  const auto router = RecordRouter(router_info);
  std::vector<platform::Adapter> adapters;
  if (HomeIsPaired()) {
    // A paired box proves itself with every reply: no MAC or list to ask.
    if (!HeardRecently()) return "the box was last proven more than a minute ago";
    if (!router || *router != home_network.router) return "the record names another address than the box's";
    if (Os().GetAdapters(adapters) != sv::kNoError || !home::OnHomeSubnet(home_network, adapters))
      return "the PC is not on the box's network";
    return {};
  }
  if (!HeardRecently()) return "the router was last heard more than a minute ago";
  if (StrangerAnswers()) return "another router answers here";
  if (!router || *router != home_network.router) return "the record names another router than the home network's";
  if (!trusted_routers.Contains(home_network)) return "the home network's router is not trusted";
  if (Os().GetAdapters(adapters) != sv::kNoError || !home::OnHomeSubnet(home_network, adapters))
    return "the PC is not on the home network";
  // Fail closed: a MAC that cannot be read now is as good as another one.
  const std::string mac = NeighbourMac(home_network.router);
  if (mac.empty()) return "the MAC of " + platform::FormatIPv4(home_network.router) + " is not known yet";
  if (mac != home_network.mac) return "the router's address answers with another MAC, " + mac;
  return {};
}

bool TMainForm::HomeAllowsConnect() {
  // Every listed share comes from a reply; before the first one of this run
  // there is nothing to vouch for.
  if (!heard_once) return true;
  const std::string why = HomeRefusal();
  if (why.empty()) {
    connect_refused.clear();
    return true;
  }
  // Once per reason until a connect may go again.
  if (why != connect_refused) Trace("No connect: " + why);
  connect_refused = why;
  return false;
}

bool TMainForm::MayForceCancel(unsigned slot) {
  if (stopping || slot >= kSlotCount || Edit3.Text.empty() || Edit3.Text != mapped_drive[slot]) return false;
  if (away || StrangerAnswers()) return false;
  // Before the first reply of the run nothing else has spoken for the share.
  if (!heard_once) return true;
  const auto router = RecordRouter(router_info);
  if (!router || *router != home_network.router) return false;
  if (!HomeIsPaired() && !trusted_routers.Contains(home_network)) return false;
  const std::string lister = "\\\\" + platform::FormatIPv4(*router) + "\\";
  return drives::SameRemotePath(mapped_path[slot].substr(0, lister.size()), lister);
}

std::string TMainForm::RemovalRefusal(unsigned slot) {
  if (slot >= kSlotCount) return "no such slot";
  if (away) return "away from the home network";
  // Before the first reply of the run nothing else has spoken for the share.
  if (!heard_once) return {};
  const std::string why = HomeRefusal();
  if (!why.empty()) return why;
  const std::string lister = "\\\\" + platform::FormatIPv4(home_network.router) + "\\";
  if (!drives::SameRemotePath(mapped_path[slot].substr(0, lister.size()), lister))
    return mapped_path[slot] + " is not the home router's";
  return {};
}

const std::string& TMainForm::RouterMissingNotice(std::string& cause) {
  const std::vector<const platform::Adapter*> home = home::HomeAdapters(home_network, cycle_adapters);
  if (home.empty()) return lang_text_8;
  // A VPN that takes the router's address sends the requests' answers, and
  // the connects, away from the home network: checked first, since it holds
  // whatever the network's category. With Wi-Fi and a cable both at home,
  // either may carry the route.
  uint32_t index = 0;
  const platform::Adapter* routed = home.front();
  if (Os().GetBestInterface(home_network.router, index) == sv::kNoError) {
    routed = nullptr;
    for (const platform::Adapter* adapter : home)
      if (adapter->index == index) routed = adapter;
    if (!routed) {
      cause = "the route to " + platform::FormatIPv4(home_network.router) + " leaves by interface " +
              std::to_string(index) + ", not by the home network's " + std::to_string(home.front()->index);
      return lang_text_16;
    }
  }
  if (Os().GetNetworkCategory(*routed) == platform::NetworkCategory::Public) {
    cause = "the home network is Public";
    return lang_text_15;
  }
  return lang_text_8;
}
