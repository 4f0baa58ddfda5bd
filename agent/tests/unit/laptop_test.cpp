// A laptop's life on the fake: at home, asleep and awake, off to a café that
// looks like home, behind a VPN, with Wi-Fi off, and a router that moves. Each
// step says what the user sees afterwards: the drives, the notices, the tip.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/codes.h"
#include "unit/discovery_fixture.h"

using test::DiscoveryAgent;
using test::Ip;
using test::MakeAdapter;
using test::ReplyMessage;

namespace {

const char kHomeMac[] = "aa-aa-aa-aa-aa-01";
const char kStrangerMac[] = "cc-cc-cc-cc-cc-02";
constexpr uint32_t kWifi = 11;  // interface index of the home adapter
constexpr uint32_t kTunnel = 42;

struct LaptopWorld {
  DiscoveryAgent a;
  fake::FakePlatform& os = a.os;
  TMainForm& f = *a.form;
  bool router_on = true;
  std::string router_ip = "192.168.1.1";
  ReplyMessage reply;
  // Another router (a café's, a replaced one, a forger on the LAN) that
  // answers in the router's stead while stranger_ip is set.
  std::string stranger_ip;
  ReplyMessage stranger_reply;

  LaptopWorld() {
    reply.Address(router_ip).Name("Vela").User("family").Password("pw").Share(0, "photos");
    os.adapters = {Wifi("192.168.1.10")};
    os.neighbours[Ip(router_ip)] = kHomeMac;
    os.any_host_mac.clear();  // the neighbour table knows only whom a test names
    // The router answers every request that reaches its subnet.
    os.on_send = [this](const fake::SentDatagram& d) {
      if (!os.inbox.empty()) return;
      auto heardOn = [&](const std::string& ip) {
        bool onItsSubnet = false;
        for (const platform::Adapter& ad : os.adapters)
          for (const auto& entry : ad.addresses)
            onItsSubnet |= platform::ParseIPv4(entry.address) == d.multicast_if &&
                           (d.multicast_if & 0xFFFFFF00u) == (Ip(ip) & 0xFFFFFF00u);
        return onItsSubnet;
      };
      if (!stranger_ip.empty() && heardOn(stranger_ip))
        os.inbox.push_back({Ip(stranger_ip), stranger_reply.Sealed()});
      else if (router_on && heardOn(router_ip))
        os.inbox.push_back({Ip(router_ip), reply.Sealed()});
    };
  }
  static platform::Adapter Wifi(const std::string& address) {
    platform::Adapter ad = MakeAdapter({{address, "255.255.255.0"}});
    ad.index = kWifi;
    ad.name = "{00000000-0000-0000-0000-00000000000b}";
    return ad;
  }
  void Pass(uint64_t ms) { os.RunFor(ms); }

  // What the user sees.
  std::map<std::string, std::string> Drives() const { return os.connections; }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& [action, r] : os.tray_requests)
      if (!r.szInfo.empty()) out.push_back(r.szInfo);
    return out;
  }
  std::string Tip() const {
    for (auto it = os.tray_requests.rbegin(); it != os.tray_requests.rend(); ++it)
      if (it->second.uFlags & sv::kNifTip) return it->second.szTip;
    return "";
  }
  size_t TraceCount(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : os.Traces()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Connects() const {
    std::vector<std::string> out;
    for (const std::string& e : os.Events("wnet.add:")) out.push_back(e.substr(9, e.find("|pw=") - 9));
    return out;
  }
  // The interfaces that removal requests left by since the sent datagram at index from.
  std::vector<std::string> RemovalsSince(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < os.sent.size(); ++i) {
      const std::vector<uint8_t> plain = test::Open(os.sent[i].bytes);
      if (std::string(plain.begin(), plain.begin() + 21) == "Tarnic_USB_remove_req")
        out.push_back(platform::FormatIPv4(os.sent[i].multicast_if));
    }
    return out;
  }
  // The visible "Trust ..." command of the tray menu; nullptr while there is none.
  vcl::TMenuItem* TrustCommand() const {
    for (vcl::TMenuItem* item : f.PopupMenu1.Items())
      if (item->Visible && item->Caption.rfind("Trust ", 0) == 0) return item;
    return nullptr;
  }
  void AtHomeWithPhotos() {
    Pass(12000);
    ASSERT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
    os.tray_requests.clear();
    os.ClearTimeline();
  }
};

struct Laptop : LaptopWorld, ::testing::Test {};

}  // namespace

TEST_F(Laptop, AtHomeTheHomeNetworkIsRememberedForTheNextLogonAndTheTipNamesRouterAndDrives) {
  AtHomeWithPhotos();
  EXPECT_EQ(os.RegString("Software\\Tarnic\\Shelvar", "home_network"),
            std::string("192.168.1.1 192.168.1.0/24 ") + kHomeMac);
  EXPECT_EQ(Tip(), "");  // nothing changed since
  Pass(5000);
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nVela: Z: photos");
  EXPECT_GE(os.Events("net.neighbour:").size(), 1u) << "each reply's sender is checked by its MAC";

  // The next logon knows where home is before it hears the router.
  f.home_network = {};
  f.LoadHomeNetwork();
  EXPECT_EQ(home::ToText(f.home_network), std::string("192.168.1.1 192.168.1.0/24 ") + kHomeMac);
}

TEST_F(Laptop, AdapterGoneTheDrivesAreLetGoQuietlyAndComeBackOnTheirLettersAtHome) {
  os.UserMaps("Z:", "\\\\nas\\backup");  // the user's own drive: photos gets Y:
  Pass(12000);
  ASSERT_EQ(os.connections.count("Y:"), 1u);
  os.UserCancels("Z:");
  os.tray_requests.clear();
  os.ClearTimeline();

  // Off to another network: another subnet, and the router out of reach.
  os.adapters = {Wifi("10.9.0.5")};
  Pass(50000);
  EXPECT_EQ(os.connections.count("Y:"), 1u) << "a minute of silence first";
  Pass(20000);
  EXPECT_EQ(os.connections.count("Y:"), 0u);
  EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:Y:|flags=1|force=0"}));
  EXPECT_TRUE(Notices().empty()) << "away is no trouble to announce";
  EXPECT_EQ(TraceCount("Router not found"), 0u);
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nAway from the home network");
  EXPECT_EQ(Tip(), "Tarnic Shelvar\nAway from the home network");
  EXPECT_EQ(os.RegString("Software\\Tarnic\\Shelvar", "used_latter"), "");
  Pass(120000);
  EXPECT_TRUE(Connects().empty());
  EXPECT_EQ(TraceCount("Router not found"), 0u);

  // Home again: the first reply maps photos on Y: again, though Z: is free.
  os.adapters = {Wifi("192.168.1.10")};
  const size_t back = os.timeline.size();
  Pass(10000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Y:", "\\\\192.168.1.1\\photos"}}));
  const int64_t heard = os.TimeOf("trace:router_ipaddr=", back), mapped = os.TimeOf("wnet.add:", back);
  ASSERT_GE(heard, 0);
  EXPECT_LT(mapped - heard, 1500) << "mapped in the poll that heard the router";
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nVela: Y: photos");
}

TEST_F(Laptop, ACafeOnTheSameSubnetWithAnotherHostAtTheRoutersAddressIsNotHome) {
  AtHomeWithPhotos();
  router_on = false;
  os.neighbours[Ip("192.168.1.1")] = kStrangerMac;
  Pass(70000);
  EXPECT_TRUE(Drives().empty());
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(TraceCount("Router not found"), 0u);
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nAway from the home network");
  EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:Z:|flags=1|force=0"}));
}

TEST_F(Laptop, OpenFilesKeepTheirDriveAwayAndTheUserIsToldOnce) {
  AtHomeWithPhotos();
  os.adapters = {Wifi("10.9.0.5")};
  os.script.Always("WNetCancelConnection2", sv::kErrorOpenFiles);
  Pass(90000);
  EXPECT_EQ(Drives().count("Z:"), 1u);
  EXPECT_EQ(Notices(), std::vector<std::string>{f.lang_text_17 + " (Z:)"});
  EXPECT_GT(os.Events("wnet.cancel:Z:|flags=1|force=0").size(), 2u) << "tried again, never forced";
  EXPECT_TRUE(os.Events("wnet.cancel:Z:|flags=1|force=1").empty());
  // Closed: let go at the next poll.
  os.script.Clear("WNetCancelConnection2");
  Pass(6000);
  EXPECT_TRUE(Drives().empty());
  EXPECT_EQ(Notices().size(), 1u);
}

// The review's probe: a reply taken, the connect failing, the PC moved to
// another network while the router is silent. Not one connect more.
TEST_F(Laptop, ARepliesCredentialsNeverGoToAnotherNetwork) {
  os.script.Always("WNetAddConnection2", sv::kErrorBadNetPath);
  Pass(6000);
  ASSERT_EQ(Connects().size(), 1u);
  router_on = false;
  os.adapters = {Wifi("10.9.0.5")};
  Pass(300000);
  EXPECT_EQ(Connects().size(), 1u);
  // Nor on a network of the same subnet whose router stays silent: the reply is a minute old.
  os.adapters = {Wifi("192.168.1.77")};
  os.neighbours.clear();
  Pass(300000);
  EXPECT_EQ(Connects().size(), 1u);
  EXPECT_EQ(TraceCount("No connect: the PC is not on the home network"), 1u);
}

TEST(LaptopAtHome, TheNoticeSaysTheTrueCauseAndNothingIsCountedWithoutARequestOut) {
  struct Case {
    const char* what;
    std::function<void(LaptopWorld&)> world;
    const std::string TMainForm::*notice;  // nullptr: no notice at all
  } cases[] = {
      {"firewall or the like", [](LaptopWorld&) {}, &TMainForm::lang_text_8},
      {"Public network", [](LaptopWorld& t) { t.os.categories[kWifi] = platform::NetworkCategory::Public; },
       &TMainForm::lang_text_15},
      {"VPN carries the router's address",
       [](LaptopWorld& t) {
         t.os.categories[kWifi] = platform::NetworkCategory::Public;  // a VPN tells more, whatever the category
         t.os.routes[Ip("192.168.1.1")] = kTunnel;
       },
       &TMainForm::lang_text_16},
      {"Wi-Fi and Ethernet both at home, the route by Ethernet",
       [](LaptopWorld& t) {
         platform::Adapter cable = MakeAdapter({{"192.168.1.20", "255.255.255.0"}});
         cable.index = 12;
         t.os.adapters.push_back(cable);
         t.os.routes[Ip("192.168.1.1")] = 12;
       },
       &TMainForm::lang_text_8},
      {"Wi-Fi off: the adapter listed, every send failing",
       [](LaptopWorld& t) {
         t.os.script.Always("sendto", 10051);
         t.os.neighbours.clear();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaptopWorld t;
    t.AtHomeWithPhotos();
    t.router_on = false;
    c.world(t);
    t.Pass(180000);
    if (c.notice) {
      EXPECT_EQ(t.Notices(), std::vector<std::string>{t.f.*c.notice});
      EXPECT_EQ(t.TraceCount("Router not found"), 1u);
    } else {
      EXPECT_TRUE(t.Notices().empty());
      EXPECT_EQ(t.TraceCount("Router not found"), 0u);
    }
    EXPECT_EQ(t.Drives().size(), 1u) << "at home the drives stay while the router is silent";
    EXPECT_EQ(t.f.TrayTip(), "Tarnic Shelvar\nLooking for the router");
  }
}

TEST_F(Laptop, TheRouterMovesOrChangesItsCredentialsAndTheDriveFollowsOnItsLetter) {
  AtHomeWithPhotos();
  os.files_open.insert("Z:");
  router_ip = "192.168.1.2";
  reply.Address(router_ip);
  os.neighbours[Ip(router_ip)] = kHomeMac;
  Pass(5000);
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nAnother router answers here: Vela") << "another address is another router";
  ASSERT_NE(TrustCommand(), nullptr);
  f.PrepareMenu();  // the user opens the menu
  TrustCommand()->OnClick();
  Pass(5000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}))
      << "the open file keeps the drive where it is";
  os.files_open.clear();
  Pass(5000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.2\\photos"}}));
  EXPECT_TRUE(os.Events("wnet.cancel:Z:|flags=1|force=1").empty());
  EXPECT_EQ(TraceCount("Router moved: drive Z: follows to \\\\192.168.1.2\\photos"), 1u);
  EXPECT_EQ(os.RegString("Software\\Tarnic\\Shelvar", "home_network"),
            std::string("192.168.1.2 192.168.1.0/24 ") + kHomeMac);

  os.ClearTimeline();
  reply.Password("new-pw");
  Pass(5000);
  EXPECT_EQ(Connects(), std::vector<std::string>{"Z:|\\\\192.168.1.2\\photos|user=family"});
  EXPECT_EQ(os.Events("wnet.add:").back().find("|pw=new-pw|") != std::string::npos, true);
  Pass(20000);
  EXPECT_EQ(Connects().size(), 1u) << "followed once";
}

TEST_F(Laptop, AListChangeIsFollowedInTheSamePollAndAnUnlistedShareGoesAtOnce) {
  AtHomeWithPhotos();
  reply.Share(1, "music");
  const uint64_t listed = os.elapsed_ms + 5000;  // the next poll
  Pass(5000);
  EXPECT_EQ(Drives().count("Y:"), 1u);
  const int64_t connected = os.TimeOf("wnet.add:Y:");
  ASSERT_GE(connected, 0);
  EXPECT_LT(static_cast<uint64_t>(connected), listed + 1500) << "in the poll that took the reply";
  reply.Share(1, "");
  Pass(5000);
  EXPECT_EQ(Drives().count("Y:"), 0u);
}

TEST_F(Laptop, AResumePollsAtOnceAndAgainAndSilenceCountsOnlyAfterTheGrace) {
  AtHomeWithPhotos();
  // Asleep for an hour: no tick, the router long unheard.
  f.Timer1.SetEnabled(false);
  f.Timer5.SetEnabled(false);
  os.Advance(3600000);
  f.Timer1.SetEnabled(true);
  f.Timer5.SetEnabled(true);
  os.adapters = {Wifi("0.0.0.0")};  // Wi-Fi not joined yet
  os.ClearTimeline();
  const uint64_t resumed = os.elapsed_ms;
  os.SendAt(resumed, sv::kWmPowerBroadcast, sv::kPbtApmResumeSuspend);
  os.SendAt(resumed + 1, sv::kWmPowerBroadcast, sv::kPbtApmResumeAutomatic);
  os.At(resumed + 3000, [&] { os.adapters = {Wifi("192.168.1.10")}; });
  Pass(6000);
  // The early polls: one within a second, one a few seconds later that hears the router.
  std::vector<int64_t> polls;
  for (const auto& e : os.timeline)
    if (e.what.rfind("trace:Sel_Result=0", 0) == 0 || e.what.rfind("trace:router_ipaddr=", 0) == 0)
      polls.push_back(static_cast<int64_t>(e.t - resumed));
  ASSERT_FALSE(polls.empty());
  EXPECT_LT(polls.front(), 1500);
  EXPECT_GE(TraceCount("router_ipaddr="), 1u);
  EXPECT_LT(os.TimeOf("trace:router_ipaddr="), static_cast<int64_t>(resumed + 5000));
  EXPECT_EQ(Drives().size(), 1u) << "the drive stayed: home again before the grace ran out";
  EXPECT_TRUE(Notices().empty());
}

TEST_F(Laptop, AResumeAwayLetsGoOnlyAfterTheGrace) {
  AtHomeWithPhotos();
  f.Timer1.SetEnabled(false);
  f.Timer5.SetEnabled(false);
  os.Advance(3600000);
  f.Timer1.SetEnabled(true);
  f.Timer5.SetEnabled(true);
  os.adapters = {Wifi("10.9.0.5")};  // woke up at the café
  os.ClearTimeline();
  os.SendAt(os.elapsed_ms, sv::kWmPowerBroadcast, sv::kPbtApmResumeAutomatic);
  Pass(25000);
  EXPECT_EQ(Drives().size(), 1u) << "within the grace nothing is decided";
  Pass(15000);
  EXPECT_TRUE(Drives().empty());
  EXPECT_TRUE(Notices().empty());
}

TEST_F(Laptop, NetworkChangesPollOnceSoonAndTheNotificationOnlyHastens) {
  AtHomeWithPhotos();
  ASSERT_NE(os.watch_window, 0u);
  const uint64_t at = os.elapsed_ms + 1000;
  for (int i = 0; i < 5; ++i) os.At(at + 20 * i, [&] { os.NetworkChanges(); });
  Pass(2400);
  EXPECT_EQ(TraceCount("Network changed: polling now"), 1u) << "a burst of changes makes one poll";
  EXPECT_EQ(TraceCount("Network changed: poll already due"), 4u);
  bool soon = false;
  for (const auto& e : os.timeline) soon |= e.t >= at && e.t < at + 600 && e.what.rfind("sock.send:", 0) == 0;
  EXPECT_TRUE(soon) << "a request within 600 ms of the change";
}

TEST(LaptopStart, WithoutTheWatchThePollsAloneFindTheWay) {
  test::Agent a(true, false);
  a.os.script.Always("NotifyIpInterfaceChange", 50);
  a.os.adapters = {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})};
  a.Create();
  EXPECT_EQ(a.os.Traces().back(), "Network changes not watched: polls only");
  a.os.RunFor(6000);
  EXPECT_FALSE(a.os.Events("sock.send:").empty());
}

TEST_F(Laptop, SessionUnlockPollsAtOnce) {
  AtHomeWithPhotos();
  const uint64_t at = os.elapsed_ms + 1000;
  os.SendAt(at, sv::kWmWtsSessionChange, sv::kWtsSessionUnlock);
  Pass(2000);
  EXPECT_GE(os.TimeOf("sock.send:", 0), 0);
  bool soon = false;
  for (const auto& e : os.timeline) soon |= e.t >= at && e.t < at + 600 && e.what.rfind("sock.send:", 0) == 0;
  EXPECT_TRUE(soon);
}

TEST_F(Laptop, ABalloonClickOpensItsDriveAndADoubleClickOpensTheDrives) {
  AtHomeWithPhotos();
  // The "drive ready" balloon of Z: was the last one shown.
  f.balloon_drive = "Z:";
  os.SendAt(os.elapsed_ms + 10, sv::kWmTrayNotify, 0, sv::kNinBalloonUserClick);
  os.SendAt(os.elapsed_ms + 20, sv::kWmTrayNotify, 0, sv::kWmLButtonDblClk);
  Pass(100);
  EXPECT_EQ(os.opened, (std::vector<std::string>{"Z:\\", "Z:\\"}));
  reply.Share(1, "music");
  Pass(5000);
  os.opened.clear();
  os.SendAt(os.elapsed_ms + 10, sv::kWmTrayNotify, 0, sv::kWmLButtonDblClk);
  Pass(100);
  EXPECT_EQ(os.opened, std::vector<std::string>{"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}"});
  // A balloon whose drive has gone opens nothing.
  f.balloon_drive = "Q:";
  os.opened.clear();
  os.SendAt(os.elapsed_ms + 10, sv::kWmTrayNotify, 0, sv::kNinBalloonUserClick);
  Pass(100);
  EXPECT_TRUE(os.opened.empty());
}

TEST(HomeNetworkRecord, ReadsOnlyWhatItWrites) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff", true},
      {"192.168.1.1 192.168.1.0/24", true},
      {"10.0.0.1 10.0.0.0/8", true},
      {"192.168.1.1 192.168.1.0/24 AA:BB:CC:DD:EE:FF", true},
      {"192.168.1.1 192.168.2.0/24", false},  // router off its subnet
      {"192.168.1.1 192.168.1.0/7", false},   // no LAN
      {"192.168.1.1 192.168.1.5/24", false},  // not a network address
      {"192.168.1.1 192.168.1.0/24 00-00-00-00-00-00", false},
      {"192.168.1.1 192.168.1.0/24 aa-bb", false},
      {"192.168.1.1", false},
      {"", false},
      {"0.0.0.0 0.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto home = home::Parse(c.text);
    ASSERT_EQ(home.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(home::Parse(home::ToText(*home)), home);
  }
}

// Whatever the reason a MAC cannot be had, the family's password waits for it.
TEST(LaptopFailClosed, NoPasswordGoesToTheRoutersAddressWhileItsMacIsUnknownOrUnreadable) {
  struct Case {
    const char* what;
    std::function<void(LaptopWorld&)> cafe;
  } cases[] = {
      {"the stranger's MAC known", [](LaptopWorld& t) { t.os.neighbours[Ip(t.router_ip)] = kStrangerMac; }},
      {"the stranger's MAC not in the table yet", [](LaptopWorld& t) { t.os.neighbours.clear(); }},
      {"the table cannot be read", [](LaptopWorld& t) { t.os.script.Always("GetIpNetTable", 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaptopWorld t;
    t.os.script.Always("WNetAddConnection2", sv::kErrorBadNetPath);  // at home a connect fails
    t.Pass(6000);
    ASSERT_EQ(t.Connects().size(), 1u);
    t.router_on = false;
    t.Pass(4000);
    const size_t atHome = t.Connects().size();
    // A café on the same subnet, a stranger holding the router's address.
    c.cafe(t);
    t.os.adapters = {LaptopWorld::Wifi("192.168.1.77")};
    t.Pass(60000);
    EXPECT_EQ(t.Connects().size(), atHome) << "connects to the stranger";
  }
}

TEST_F(Laptop, AtHomeAMacNotYetKnownCostsOnePollAndNoMore) {
  os.neighbours.clear();
  os.answers_arp[Ip(router_ip)] = kHomeMac;  // known once it has been asked for
  Pass(12000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
  const int64_t firstReply = os.TimeOf("sock.recv:"), firstConnect = os.TimeOf("wnet.add:");
  ASSERT_GE(firstConnect, 0);
  EXPECT_GE(firstConnect - firstReply, 4000) << "no connect before the MAC is known";
  EXPECT_LT(firstConnect - firstReply, 6500) << "one poll of delay at most";
}

// A café's router, a replaced one and a forger all answer with replies of
// their own while a file is open on the family's drive.
TEST(LaptopStranger, AReplyFromARouterNotTrustedTakesNothingBreaksNothingAndIsTold) {
  struct Case {
    const char* what;
    std::string ip;
    std::string share;
  } cases[] = {
      {"a café router on the router's address naming the same share", "192.168.1.1", "photos"},
      {"a café router on the router's address with other shares", "192.168.1.1", "music"},
      {"a forger elsewhere on the home LAN naming the same share", "192.168.1.66", "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaptopWorld t;
    t.AtHomeWithPhotos();
    const std::string home = t.os.RegString("Software\\Tarnic\\Shelvar", "home_network");
    t.os.files_open.insert("Z:");
    t.router_on = false;
    t.os.neighbours[Ip(c.ip)] = kStrangerMac;
    t.stranger_ip = c.ip;
    t.stranger_reply.Address(c.ip).Name("Cafe").User("guest").Password("x").Share(0, c.share);
    t.Pass(60000);
    EXPECT_TRUE(t.Connects().empty());
    EXPECT_TRUE(t.os.Events("wnet.cancel:Z:|flags=1|force=1").empty()) << "forced on a stranger's word";
    EXPECT_EQ(t.Drives().count("Z:"), 1u) << "the open file keeps its drive";
    EXPECT_EQ(t.os.RegString("Software\\Tarnic\\Shelvar", "home_network"), home);
    EXPECT_EQ(t.f.TrayTip(), "Tarnic Shelvar\nAnother router answers here: Cafe");
    const std::vector<std::string> notices = t.Notices();
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "Another router answers here: Cafe"), 1);
    ASSERT_NE(t.TrustCommand(), nullptr);
    EXPECT_EQ(t.TrustCommand()->Caption, "Trust Cafe");
    // The file closed: the drive goes quietly, as away.
    t.os.files_open.clear();
    t.Pass(6000);
    EXPECT_TRUE(t.Drives().empty());
    EXPECT_TRUE(t.os.Events("wnet.cancel:Z:|flags=1|force=1").empty());
    EXPECT_TRUE(t.Connects().empty());
  }
}

TEST_F(Laptop, AReplacedRouterAtHomeIsTakenOnceTheUserTrustsItAndTracedOnceMeanwhile) {
  AtHomeWithPhotos();
  os.neighbours[Ip(router_ip)] = kStrangerMac;  // the new box: same address, same reply
  os.UserCancels("Z:");                         // as at the next logon: a drive to connect
  Pass(600000);
  EXPECT_TRUE(Connects().empty());
  std::map<std::string, int> refusals;
  for (const std::string& l : os.Traces())
    if (l.rfind("No connect:", 0) == 0) ++refusals[l];
  for (const auto& [line, n] : refusals) EXPECT_EQ(n, 1) << line;
  EXPECT_EQ(TraceCount("Another router answers"), 1u);
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nAnother router answers here: Vela");
  ASSERT_NE(TrustCommand(), nullptr);
  f.PrepareMenu();  // the user opens the menu
  TrustCommand()->OnClick();
  EXPECT_EQ(TrustCommand(), nullptr);
  Pass(5000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nVela: Z: photos");
  const std::string trusted = os.RegString("Software\\Tarnic\\Shelvar", "trusted_routers");
  EXPECT_NE(trusted.find(kHomeMac), std::string::npos);
  EXPECT_NE(trusted.find(kStrangerMac), std::string::npos);
  // The next logon trusts it from the start.
  f.trusted_routers = {};
  f.LoadHomeNetwork();
  home::HomeNetwork replaced = *home::Parse(std::string("192.168.1.1 192.168.1.0/24 ") + kStrangerMac);
  EXPECT_TRUE(f.trusted_routers.Contains(replaced));
}

TEST(LaptopAway, OneBadAdapterListingAfterAMinuteOfSilenceIsNoDeparture) {
  struct Case {
    const char* what;
    std::function<void(LaptopWorld&)> glitch;
  } cases[] = {
      {"the listing fails", [](LaptopWorld& t) { t.os.script.Next("GetAdaptersInfo", 1, 1); }},
      {"the listing is empty",
       [](LaptopWorld& t) {
         const auto home = t.os.adapters;
         t.os.At(t.os.elapsed_ms + 1, [&t] { t.os.adapters.clear(); });
         t.os.At(t.os.elapsed_ms + 5000, [&t, home] { t.os.adapters = home; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaptopWorld t;
    t.AtHomeWithPhotos();
    t.router_on = false;
    t.Pass(65000);
    ASSERT_EQ(t.Drives().size(), 1u);
    c.glitch(t);
    t.Pass(15000);
    EXPECT_EQ(t.Drives().size(), 1u);
    EXPECT_TRUE(t.os.Events("wnet.cancel:").empty());
  }
}

TEST_F(Laptop, ANetworkChangeAndAPollThatAgreeAreTwoLooks) {
  AtHomeWithPhotos();
  router_on = false;
  Pass(65000);
  os.adapters = {Wifi("10.9.0.5")};
  os.At(os.elapsed_ms + 100, [&] { os.NetworkChanges(); });
  Pass(1500);  // the notification's poll, before the next regular one
  EXPECT_TRUE(Drives().empty());
}

TEST_F(Laptop, FollowingNewCredentialsKeepsTheWorkingDriveUntilTheyConnect) {
  AtHomeWithPhotos();
  reply.Password("new-pw");
  os.script.Next("WNetAddConnection2", 1, sv::kErrorInvalidPassword);  // the server still wants the old one
  Pass(5000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
  ASSERT_FALSE(os.Events("wnet.add:").empty());
  EXPECT_NE(os.Events("wnet.add:").back().find("|pw=pw|"), std::string::npos) << "the old connection restored";
  // The server takes the new password: the retry follows.
  Pass(15000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
  EXPECT_NE(os.Events("wnet.add:").back().find("|pw=new-pw|"), std::string::npos);
}

TEST(LaptopBackHome, APreferredLetterThatWindowsRefusesGivesWayToAnother) {
  for (uint32_t code : {sv::kErrorAlreadyAssigned, sv::kErrorDeviceAlreadyRemembered}) {
    SCOPED_TRACE(code);
    LaptopWorld t;
    t.os.UserMaps("Z:", "\\\\nas\\backup");
    t.Pass(12000);
    ASSERT_EQ(t.os.connections.count("Y:"), 1u);
    t.os.UserCancels("Z:");
    t.os.adapters = {LaptopWorld::Wifi("10.9.0.5")};
    t.Pass(80000);
    ASSERT_TRUE(t.Drives().empty());
    t.os.script.Always("WNetAddConnection2:Y:", code);
    t.os.adapters = {LaptopWorld::Wifi("192.168.1.10")};
    t.os.ClearTimeline();
    t.Pass(20000);
    EXPECT_EQ(t.Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
    EXPECT_EQ(t.os.Events("wnet.add:Y:").size(), 1u);
  }
}

TEST_F(Laptop, ARemovalGoesOnlyToTheTrustedRouterAndOnlyOnItsNetwork) {
  // At home with a second adapter on another network: the request leaves by the home one only.
  platform::Adapter cable = MakeAdapter({{"10.9.0.5", "255.255.255.0"}});
  cable.index = 12;
  os.adapters.push_back(cable);
  AtHomeWithPhotos();
  size_t from = os.sent.size();
  f.ConfirmRemove(0);
  EXPECT_EQ(RemovalsSince(from), std::vector<std::string>{"192.168.1.10"});

  // In the copycat café (the same subnet, a stranger on the router's
  // address), a drive kept by an open file and then removed: nothing is
  // multicast there, where a router of the same kind would eject its own stick.
  reply.Share(0, "").Share(1, "music");
  Pass(5000);
  ASSERT_EQ(Drives().size(), 1u);
  os.files_open.insert(Drives().begin()->first);
  router_on = false;
  os.adapters = {Wifi("192.168.1.77")};
  os.neighbours[Ip(router_ip)] = kStrangerMac;
  Pass(80000);
  ASSERT_EQ(Drives().size(), 1u);
  os.files_open.clear();
  from = os.sent.size();
  f.ConfirmRemove(1);
  EXPECT_TRUE(Drives().empty());
  EXPECT_TRUE(RemovalsSince(from).empty());
}

// Home and office both trusted: at the office the office router's list says
// nothing about the home drive a file still holds.
TEST_F(Laptop, AnotherTrustedRoutersListNeverForcesADriveOfTheFirst) {
  const char kOfficeMac[] = "bb-bb-bb-bb-bb-03";
  AtHomeWithPhotos();
  f.trusted_routers.Add(*home::Parse(std::string("10.9.0.1 10.9.0.0/24 ") + kOfficeMac));
  os.files_open.insert("Z:");
  router_on = false;
  os.adapters = {Wifi("10.9.0.5")};
  os.neighbours[Ip("10.9.0.1")] = kOfficeMac;
  stranger_ip = "10.9.0.1";  // answering in the home router's stead, though trusted
  stranger_reply.Address("10.9.0.1").Name("Office").User("staff").Password("w").Share(1, "docs");
  Pass(30000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Y:", "\\\\10.9.0.1\\docs"},
                                                          {"Z:", "\\\\192.168.1.1\\photos"}}));
  os.files_open.clear();
  Pass(10000);
  EXPECT_EQ(Drives(), (std::map<std::string, std::string>{{"Y:", "\\\\10.9.0.1\\docs"}}));
  EXPECT_TRUE(os.Events("wnet.cancel:Z:|flags=1|force=1").empty());
  EXPECT_EQ(f.TrayTip(), "Tarnic Shelvar\nOffice: Y: docs");
}

TEST(TrustedRoutersRecord, KeepsEveryRouterThatParsesAndWritesBackWhatItCouldNotRead) {
  struct Case {
    const char* text;
    size_t routers;
    bool damaged;
  } cases[] = {
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff", 1, false},
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff|10.0.0.1 10.0.0.0/8 aa-bb-cc-dd-ee-01", 2, false},
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff|192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff", 1, false},
      {"192.168.1.1 192.168.1.0/24", 0, true},  // no MAC: nothing to know it by
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff|", 1, true},
      {"192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff|garbage|10.0.0.1 10.0.0.0/8 aa-bb-cc-dd-ee-01", 2, true},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    trust::TrustedRouters list = trust::TrustedRouters::Parse(c.text);
    EXPECT_EQ(list.All().size(), c.routers);
    EXPECT_EQ(list.Damaged(), c.damaged);
    EXPECT_EQ(trust::TrustedRouters::Parse(list.ToText()).All(), list.All());
    // A router trusted later is written beside what could not be read, never over it.
    list.Add(*home::Parse("192.168.7.1 192.168.7.0/24 aa-bb-cc-dd-ee-07"));
    if (c.damaged && std::string(c.text).find("garbage") != std::string::npos)
      EXPECT_NE(list.ToText().find("|garbage"), std::string::npos) << list.ToText();
  }
  // Judged: the MAC decides, and an unknown one decides nothing.
  trust::TrustedRouters list = trust::TrustedRouters::Parse("192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff");
  home::HomeNetwork heard = list.All().front();
  EXPECT_EQ(list.Judge(heard, true), trust::Verdict::Trusted);
  heard.mac = "aa-bb-cc-dd-ee-00";
  EXPECT_EQ(list.Judge(heard, true), trust::Verdict::Stranger);
  heard.mac.clear();
  EXPECT_EQ(list.Judge(heard, true), trust::Verdict::MacUnknown);
  EXPECT_EQ(trust::TrustedRouters{}.Judge(list.All().front(), true), trust::Verdict::Trusted) << "the first one heard";
  EXPECT_EQ(trust::TrustedRouters{}.Judge(list.All().front(), false), trust::Verdict::Stranger)
      << "once paired, or after damage, nobody is the first one heard";
}

// The router moved to .20 while a file kept its drive on .1: when the router
// then stops listing the share, the drive on the old address is not its to
// force; the drive goes only once the file is closed.
TEST_F(Laptop, AMovedRoutersListNeverForcesADriveStillOnItsOldAddress) {
  AtHomeWithPhotos();
  os.files_open.insert("Z:");
  router_ip = "192.168.1.20";
  reply.Address(router_ip);
  os.neighbours[Ip(router_ip)] = kHomeMac;
  Pass(5000);
  ASSERT_NE(TrustCommand(), nullptr);
  f.PrepareMenu();
  TrustCommand()->OnClick();
  Pass(5000);
  ASSERT_EQ(Drives(), (std::map<std::string, std::string>{{"Z:", "\\\\192.168.1.1\\photos"}}));
  reply.Share(0, "");
  Pass(10000);
  EXPECT_TRUE(os.Events("wnet.cancel:Z:|flags=1|force=1").empty());
  EXPECT_EQ(Drives().count("Z:"), 1u) << "the open file keeps it";
}
