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
    trusted_routers = trust::TrustedRouters::Parse(text);
    // What could not be read is kept as it was, and nobody is trusted as the
    // first one heard: damage never opens the door.
    if (trusted_routers.Damaged())
      Trace(std::string(kTrustedValue) + " \"" + Printable(text) + "\" is damaged: " +
            std::to_string(trusted_routers.All().size()) + " routers read, nobody else trusted");
    return;
  }
  // A home remembered before there was a list is the router the user had.
  if (trusted_routers.Add(home_network)) WriteAgentValue(kTrustedValue, trusted_routers.ToText());
}

bool TMainForm::FirstRouterRule() const { return !ever_paired && pairings.empty() && !trusted_routers.Damaged(); }

trust::Verdict TMainForm::JudgeReply(const RouterInfo& record, home::HomeNetwork& heard) {
  const auto router = RecordRouter(record);
  const auto network = router ? home::NetworkOf(*router, cycle_adapters) : std::nullopt;
  if (!network) return trust::Verdict::Stranger;  // the reply passed the subnet check against these very adapters
  heard = *network;
  // Asked at every reply: the address alone says nothing about who holds it.
  heard.mac = NeighbourMac(*router);
  const trust::Verdict verdict = trusted_routers.Judge(heard, FirstRouterRule());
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
  // Another network, or another router at the home router's address (the
  // office's 192.168.1.1, say): the drives of the last place are not the new
  // one's to reconcile. Two boxes or routers of one LAN are one home.
  const bool samePlace = heard.network == home_network.network && heard.mask == home_network.mask &&
                         (heard.router != home_network.router || heard.mac == home_network.mac);
  if (!samePlace) {
    if (home_network.Known()) {
      Trace("Trusted router " + home::ToText(heard) + " answers instead of " + home::ToText(home_network));
      LetGoOfDrives();
      for (Source& source : sources)
        if (source.heard.network != heard.network || source.heard.mask != heard.mask) source.gone = true;
      SpreadSources();
    }
    home_network = heard;
    WriteAgentValue(kHomeValue, home::ToText(home_network));
  } else if (heard != home_network) {
    // The home follows another source of the same LAN once the one it names
    // has gone quiet.
    bool namedAnswers = false;
    for (const Source& source : sources) namedAnswers = namedAnswers || (source.heard == home_network && SourceFresh(source));
    if (!namedAnswers) {
      home_network = heard;
      WriteAgentValue(kHomeValue, home::ToText(home_network));
    }
  }
  if (away) {
    away = false;
    open_files_told = 0;
    Trace("Back on the home network");
  }
}

void TMainForm::NoteStranger(const RouterInfo& record, const home::HomeNetwork& heard, bool letGo) {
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
  if (!letGo) return;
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
  // The router the menu named when it opened: one that answered while it was
  // open (a forger quick to follow the user's router) is not the user's choice.
  const Stranger chosen = trust_offer;
  trust_offer = Stranger{};
  if (!chosen.heard || stopping) return;
  if (trusted_routers.Add(chosen.id)) WriteAgentValue(kTrustedValue, trusted_routers.ToText());
  Trace("Trusted by the user: " + RouterName(chosen.record) + ", " + home::ToText(chosen.id));
  if (stranger.heard && stranger.id == chosen.id) ForgetStranger();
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

std::string TMainForm::HomeRefusal(unsigned slot) {
  Source* source = SlotSource(slot);
  if (!source || source->gone) return "no box or router lists the share now";
  const auto router = RecordRouter(source->record);
  const bool fresh = SourceFresh(*source);
  std::vector<platform::Adapter> adapters;
  if (!source->box_id.empty()) {
    // A paired box proves itself with every reply: no MAC or list to ask.
    if (!fresh) return "the box was last proven more than a minute ago";
    if (!router || *router != source->heard.router) return "the record names another address than the box's";
    if (Os().GetAdapters(adapters) != sv::kNoError || !home::OnHomeSubnet(source->heard, adapters))
      return "the PC is not on the box's network";
    return {};
  }
  if (!fresh) return "the router was last heard more than a minute ago";
  if (StrangerAnswers()) return "another router answers here";
  if (!router || *router != source->heard.router) return "the record names another router than the home network's";
  if (!trusted_routers.Contains(source->heard)) return "the home network's router is not trusted";
  if (Os().GetAdapters(adapters) != sv::kNoError || !home::OnHomeSubnet(source->heard, adapters))
    return "the PC is not on the home network";
  // Fail closed: a MAC that cannot be read now is as good as another one.
  const std::string mac = NeighbourMac(source->heard.router);
  if (mac.empty()) return "the MAC of " + platform::FormatIPv4(source->heard.router) + " is not known yet";
  if (mac != source->heard.mac) return "the router's address answers with another MAC, " + mac;
  return {};
}

bool TMainForm::HomeAllowsConnect(unsigned slot) {
  // Every listed share comes from a reply; before the first one of this run
  // there is nothing to vouch for.
  if (!heard_once) return true;
  const std::string why = HomeRefusal(slot);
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
  const Source* source = SlotSource(slot);
  // A source that went quiet, or that the user forgot, says nothing of the share.
  if (!source || (source->gone && !source->farewell)) return false;
  const auto router = RecordRouter(source->record);
  if (!router || *router != source->heard.router) return false;
  if (source->box_id.empty() && !trusted_routers.Contains(source->heard)) return false;
  const std::string lister = "\\\\" + platform::FormatIPv4(*router) + "\\";
  return drives::SameRemotePath(mapped_path[slot].substr(0, lister.size()), lister);
}

std::string TMainForm::RemovalRefusal(unsigned slot) {
  if (slot >= kSlotCount) return "no such slot";
  if (away) return "away from the home network";
  // Before the first reply of the run nothing else has spoken for the share.
  if (!heard_once) return {};
  const std::string why = HomeRefusal(slot);
  if (!why.empty()) return why;
  const std::string lister = "\\\\" + platform::FormatIPv4(SlotSource(slot)->heard.router) + "\\";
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
