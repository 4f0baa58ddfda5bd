// Trust that fails closed: a PC that has paired, or whose list of trusted
// routers is damaged, trusts no router for being the first one heard; what
// could not be read is carried through every save unchanged; the menu's
// "Trust" acts on the router it named, and "Forget" takes trust back.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "discovery/pairings.h"
#include "platform/codes.h"
#include "unit/scripted_box.h"

using test::Ip;
using test::ReplyMessage;
using test::ScriptedBox;

namespace {

// Registry key the agent reads at start-up and writes on each save; the tests seed and check its
// pairings, trusted_routers and used_latter values here.
const char kKey[] = "Software\\Tarnic\\Shelvar";
const char kRouterMac[] = "aa-aa-aa-aa-aa-01";
const char kForgerMac[] = "cc-cc-cc-cc-cc-66";

// The PC on 192.168.1.0/24 where routers of the original protocol answer
// every request: each one in `routers` by address, with its reply.
struct Lan : test::DiscoveryAgent {
  // Hears every datagram the agent sends and queues its own answers in the fake's inbox.
  ScriptedBox box;
  std::map<std::string, ReplyMessage> routers;
  // Clearing any_host_mac leaves only the two listed neighbours resolvable. Each sent datagram
  // goes to the box first; only one of exactly kDatagramSize bytes also gets a sealed reply from
  // every router in routers, in address order.
  explicit Lan(bool create) : DiscoveryAgent(create) {
    os.any_host_mac.clear();
    os.neighbours[Ip("192.168.1.1")] = kRouterMac;
    os.neighbours[Ip("192.168.1.66")] = kForgerMac;
    os.on_send = [this](const fake::SentDatagram& d) {
      box.Hear(d, os.inbox);
      if (d.bytes.size() != kDatagramSize) return;
      for (const auto& [ip, reply] : routers) os.inbox.push_back({Ip(ip), reply.Sealed()});
    };
  }
  // Replaces any earlier reply for that address, so a later call changes what that router says.
  void Answers(const std::string& ip, const std::string& name, const std::string& share) {
    routers[ip] = ReplyMessage().Address(ip).Name(name).Share(0, share);
  }
  // Runs virtual time in 50 ms steps until the callback sets an outcome or 6000 ms have passed; no
  // outcome counts as Busy.
  PairOutcome Pair() {
    std::optional<PairOutcome> outcome;
    form->StartPairing(box.code, [&outcome](PairOutcome o, const std::string&) { outcome = o; });
    for (int waited = 0; !outcome && waited < 6000; waited += 50) os.RunFor(50);
    return outcome.value_or(PairOutcome::Busy);
  }
  // Counts trace lines that contain part; a line that contains it twice still counts once.
  size_t TraceCount(const std::string& part) const {
    size_t n = 0;
    for (const std::string& l : os.Traces()) n += l.find(part) != std::string::npos;
    return n;
  }
  // A stored value that does not split into sealed pieces fails the test with the reason given.
  std::vector<std::string> StoredPairings() const {
    std::vector<std::string> sealed;
    std::string why;
    EXPECT_TRUE(pairing::SplitSealed(os.RegString(kKey, "pairings"), sealed, why)) << why;
    return sealed;
  }
  // The user opens the tray menu and picks the item whose caption starts with `caption`.
  void Choose(const std::string& caption) {
    // Returns the command of the first item whose caption begins with caption; when none does, the
    // test fails and command 0 picks nothing.
    os.on_menu = [caption](const std::vector<platform::MenuEntry>& items) -> uint32_t {
      for (const platform::MenuEntry& item : items)
        if (item.caption.rfind(caption, 0) == 0) return item.command;
      ADD_FAILURE() << "no menu item " << caption;
      return 0;
    };
    // A right-button-up tray notification passed straight to WndProc opens the menu, which on_menu
    // answers at once.
    vcl::Message m;
    m.hwnd = form->Handle();
    m.msg = sv::kWmTrayNotify;
    m.lParam = sv::kWmRButtonUp;
    form->WndProc(m);
    // Reset so that a later menu is not answered with this caption.
    os.on_menu = nullptr;
  }
};

}  // namespace

TEST(ClosedTrust, NoRouterIsTrustedAsTheFirstOneHeardOnceThePcHasPairedOrItsListIsDamaged) {
  struct Case {
    const char* what;
    std::function<void(Lan&)> scene;  // before the agent starts
    bool first_router_trusted;
  };
  const Case cases[] = {
      {"a fresh install", [](Lan&) {}, true},
      {"unpaired since: the list of pairings is empty",
       [](Lan& l) { l.os.SetRegString(kKey, "pairings", "", sv::kRegBinary); }, false},
      {"its one pairing does not open at this logon",
       [](Lan& l) { l.os.SetRegString(kKey, "pairings", pairing::JoinSealed({"not sealed here"}), sv::kRegBinary); },
       false},
      {"trusted_routers damaged", [](Lan& l) { l.os.SetRegString(kKey, "trusted_routers", "192.168.1.1 garbage"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Not created yet, so the scene can write the registry before start-up reads it.
    Lan l(false);
    c.scene(l);
    l.Create();
    // Only the stranger at .66 answers; on a fresh install it gets the one drive, otherwise it is
    // traced once and gets none.
    l.Answers("192.168.1.66", "Stranger", "theirs");
    l.os.RunFor(16000);
    EXPECT_EQ(l.os.Events("wnet.add:").size(), c.first_router_trusted ? 1u : 0u);
    EXPECT_EQ(l.TraceCount("Another router answers: Stranger"), c.first_router_trusted ? 0u : 1u);
  }
}

TEST(ClosedTrust, APairedPcWhoseBoxIsOffTrustsNoOriginalRouterEvenWhenTheSettingsAllowThem) {
  // Pairs first; then the settings allow original routers and the box goes silent, yet the
  // stranger still gets no drive and nothing is written to trusted_routers.
  Lan l(true);
  l.os.RunFor(1500);
  ASSERT_EQ(l.Pair(), PairOutcome::Paired);
  l.os.ini[test::kExeDir + "\\Shelvar.ini"]["Settings"]["legacy_routers"] = "yes";
  LoadSettings(test::kExeDir + "\\Shelvar.ini");
  l.box.on = false;
  l.Answers("192.168.1.66", "Stranger", "theirs");
  l.os.RunFor(70000);
  for (const std::string& e : l.os.Events("wnet.add:")) EXPECT_EQ(e.find("192.168.1.66"), std::string::npos) << e;
  EXPECT_EQ(l.os.RegString(kKey, "trusted_routers"), "");
}

TEST(ClosedTrust, WhatCouldNotBeReadIsCarriedThroughEverySaveUnchanged) {
  Lan l(false);
  const std::string otherUsers = "sealed for another user";
  // A pairing sealed for another user cannot be opened here; after pairing it stays first in the
  // stored list, and the farewell removes only this PC's own pairing.
  l.os.SetRegString(kKey, "pairings", pairing::JoinSealed({otherUsers}), sv::kRegBinary);
  // The piece after the last bar cannot be read; the new trusted entry goes in before it and that
  // piece is written back unchanged.
  l.os.SetRegString(kKey, "trusted_routers", "192.168.9.1 192.168.9.0/24 aa-bb-cc-dd-ee-09|what was this");
  l.Create();
  // Traced at start-up only; the saves after pairing and after the farewell must not trace it
  // again.
  EXPECT_EQ(l.TraceCount("does not open for this user"), 1u) << "traced once";
  l.os.RunFor(1500);
  ASSERT_EQ(l.Pair(), PairOutcome::Paired);
  EXPECT_EQ(l.StoredPairings().size(), 2u);
  EXPECT_EQ(l.StoredPairings().front(), otherUsers);
  // The box says farewell: its pairing goes, the other user's stays.
  l.box.says_farewell = true;
  l.os.RunFor(6000);
  EXPECT_TRUE(l.form->pairings.empty());
  EXPECT_EQ(l.StoredPairings(), std::vector<std::string>{otherUsers});
  EXPECT_EQ(l.TraceCount("does not open for this user"), 1u) << "traced once";
  // A router trusted by the user is written beside the piece that could not be read.
  l.Answers("192.168.1.1", "Vela", "photos");
  l.os.RunFor(6000);
  l.Choose("Trust Vela");
  EXPECT_EQ(l.os.RegString(kKey, "trusted_routers"),
            std::string("192.168.9.1 192.168.9.0/24 aa-bb-cc-dd-ee-09|192.168.1.1 192.168.1.0/24 ") + kRouterMac +
                "|what was this");
}

TEST(ClosedTrust, TrustGoesToTheRouterTheMenuNamedNotToOneThatAnsweredWhileItWasOpen) {
  Lan l(false);
  l.os.SetRegString(kKey, "trusted_routers", "192.168.9.1 192.168.9.0/24 aa-bb-cc-dd-ee-09");
  l.Create();
  l.Answers("192.168.1.1", "Vela", "photos");
  l.os.RunFor(6000);
  // While the menu is open, the user's router falls silent and a forger at
  // another address answers instead.
  l.os.modal_ms = 11000;
  // Half a second into the 11000 ms menu, the real router stops answering and a forger at .66
  // answers with the same name and share.
  l.os.At(l.os.elapsed_ms + 500, [&l] {
    l.routers.clear();
    l.Answers("192.168.1.66", "Vela", "photos");
  });
  l.Choose("Trust Vela");
  // Back to zero so later menus return at once.
  l.os.modal_ms = 0;
  const std::string list = l.os.RegString(kKey, "trusted_routers");
  EXPECT_NE(list.find(std::string("192.168.1.1 192.168.1.0/24 ") + kRouterMac), std::string::npos) << list;
  EXPECT_EQ(list.find("192.168.1.66"), std::string::npos) << list;
}

TEST(ClosedTrust, ForgetTakesBackTrustInARouterAndAPairingWithABox) {
  Lan l(false);
  l.os.SetRegString(kKey, "trusted_routers", std::string("192.168.1.1 192.168.1.0/24 ") + kRouterMac);
  l.Create();
  l.Answers("192.168.1.1", "Vela", "photos");
  l.box.address = Ip("192.168.1.2");
  test::PutField(l.box.record.router_ipaddr, sizeof l.box.record.router_ipaddr, "192.168.1.2");
  l.os.RunFor(1500);
  ASSERT_EQ(l.Pair(), PairOutcome::Paired);
  l.os.ini[test::kExeDir + "\\Shelvar.ini"]["Settings"]["legacy_routers"] = "yes";
  LoadSettings(test::kExeDir + "\\Shelvar.ini");
  l.os.RunFor(12000);
  // One drive from the trusted router and one from the box; Forget must remove them one at a time.
  ASSERT_EQ(l.os.connections.size(), 2u);

  l.Choose("Forget Vela");
  EXPECT_EQ(l.os.RegString(kKey, "trusted_routers"), "");
  l.os.RunFor(12000);
  ASSERT_EQ(l.os.connections.size(), 1u) << "the router's drive goes, the box's stays";
  EXPECT_EQ(l.os.connections.begin()->second, "\\\\192.168.1.2\\photos");

  l.Choose("Forget Family box");
  // Forgetting the box sends it one unpairing, then empties both the pairings in memory and the
  // stored list.
  EXPECT_EQ(l.box.unpaired, 1) << "the box is told, and removes the PC's account";
  EXPECT_TRUE(l.form->pairings.empty());
  EXPECT_TRUE(l.StoredPairings().empty());
  l.os.RunFor(12000);
  EXPECT_TRUE(l.os.connections.empty());
}
