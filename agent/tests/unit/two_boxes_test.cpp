// Two sources of drives on one LAN: two paired boxes (a Pi in the living room
// and one in the study), or two trusted routers of the original protocol.
// Each keeps its own drives whatever order their replies come in; one that
// stops answering, or says farewell, takes only its own drives with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "platform/codes.h"
#include "unit/scripted_box.h"

using test::Ip;
using test::PutField;
using test::ScriptedBox;
namespace paired = discovery::paired;

namespace {

enum class Order { AFirst, Alternating };

// What a minute on the LAN did to the drives.
struct Figures {
  size_t home_switches = 0;  // "answers instead of": the drives of the one before were let go
  size_t connects = 0;       // every connect made, the first of each share included
  std::set<std::string> present;  // the remote paths connected at the end
  std::string Text() const {
    std::string paths;
    for (const std::string& p : present) paths += (paths.empty() ? "" : " ") + p;
    return "home switches " + std::to_string(home_switches) + ", connects " + std::to_string(connects) +
           ", drives present: " + (paths.empty() ? "none" : paths);
  }
};

struct TwoBoxes : test::DiscoveryAgent {
  ScriptedBox a, b;
  Order order = Order::AFirst;
  int paired_requests = 0;

  TwoBoxes() {
    b.name = "Study box";
    b.address = Ip("192.168.1.2");
    PutField(b.record.router_ipaddr, sizeof b.record.router_ipaddr, "192.168.1.2");
    PutField(b.record.router_name, sizeof b.record.router_name, b.name);
    PutField(b.record.username, sizeof b.record.username, "shv-study");
    PutField(b.record.share_name[0], kShareNameWidth, "music");
    os.on_send = [this](const fake::SentDatagram& d) {
      // Each box answers only its own PC's request; which reply lands first
      // is the LAN's choice.
      const bool b_first = order == Order::Alternating && (paired_requests / 2) % 2 == 1;
      if (d.bytes.size() == paired::kRequestSize) ++paired_requests;
      std::deque<fake::Datagram> answers;
      a.Hear(d, answers);
      b.Hear(d, answers);
      for (fake::Datagram& g : answers) {
        if (b_first && g.from == b.address)
          os.inbox.push_front(g);
        else
          os.inbox.push_back(g);
      }
    };
  }

  PairOutcome Pair(const ScriptedBox& box) {
    std::optional<PairOutcome> outcome;
    form->StartPairing(box.code, [&outcome](PairOutcome o, const std::string&) { outcome = o; });
    for (int waited = 0; !outcome && waited < 6000; waited += 50) os.RunFor(50);
    return outcome.value_or(PairOutcome::Busy);
  }

  Figures Run(uint64_t ms) {
    os.ClearTimeline();
    os.RunFor(ms);
    Figures f;
    for (const std::string& line : os.Traces()) f.home_switches += line.find(" answers instead of ") != std::string::npos;
    f.connects = os.Events("wnet.add:").size();
    for (const auto& [drive, remote] : os.connections) f.present.insert(remote);
    return f;
  }
};

const std::string kPhotos = "\\\\192.168.1.1\\photos";
const std::string kMusic = "\\\\192.168.1.2\\music";

}  // namespace

TEST(TwoBoxes, EachPairedBoxKeepsItsOwnDrivesWhateverTheOrderOfTheirReplies) {
  struct Case {
    const char* what;
    Order order;
    bool a_silent, b_farewell;
    std::set<std::string> present;
  };
  const Case cases[] = {
      {"box A always answers first", Order::AFirst, false, false, {kPhotos, kMusic}},
      {"the first to answer alternates", Order::Alternating, false, false, {kPhotos, kMusic}},
      {"box A falls silent", Order::Alternating, true, false, {kMusic}},
      // After box A's reply in the same window: its word is about box B only.
      {"box B says farewell", Order::AFirst, false, true, {kPhotos}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoBoxes w;
    w.os.RunFor(1500);
    ASSERT_EQ(w.Pair(w.a), PairOutcome::Paired);
    ASSERT_EQ(w.Pair(w.b), PairOutcome::Paired);
    w.order = c.order;
    const Figures settled = w.Run(12000);
    std::printf("[ figures  ] %s, the first 12 s after pairing: %s\n", c.what, settled.Text().c_str());
    EXPECT_EQ(settled.present, (std::set<std::string>{kPhotos, kMusic}));
    w.a.on = !c.a_silent;
    w.b.says_farewell = c.b_farewell;
    const Figures minute = w.Run(60000);
    std::printf("[ figures  ] %s, the next 60 s: %s\n", c.what, minute.Text().c_str());
    EXPECT_EQ(minute.home_switches, 0u);
    EXPECT_EQ(minute.connects, 0u) << "no reconnect";
    EXPECT_EQ(minute.present, c.present);
    EXPECT_EQ(w.form->pairings.size(), c.b_farewell ? 1u : 2u);
    size_t farewells = 0;
    for (const auto& [action, r] : w.os.tray_requests) farewells += r.szInfo == "The box Study box no longer serves this PC";
    EXPECT_EQ(farewells, c.b_farewell ? 1u : 0u);
  }
}

TEST(TwoBoxes, OneReplyServesOneRequest) {
  TwoBoxes w;
  w.os.RunFor(1500);
  ASSERT_EQ(w.Pair(w.a), PairOutcome::Paired);
  ASSERT_EQ(w.Pair(w.b), PairOutcome::Paired);
  // Box A's reply, played again right behind it, while box B's is still to come.
  w.os.on_send = [&w](const fake::SentDatagram& d) {
    std::deque<fake::Datagram> a, b;
    w.a.Hear(d, a);
    w.b.Hear(d, b);
    for (auto* answers : {&a, &a, &b})
      for (const fake::Datagram& g : *answers) w.os.inbox.push_back(g);
  };
  w.os.ClearTimeline();
  w.os.RunFor(6000);
  size_t refused = 0;
  for (const std::string& line : w.os.Traces()) refused += line.rfind("Paired reply from 192.168.1.1 does not open", 0) == 0;
  EXPECT_GE(refused, 1u) << "the copy is worth nothing";
  EXPECT_EQ(w.os.connections.size(), 2u);
}

TEST(TwoBoxes, TwoTrustedRoutersOfTheOriginalProtocolEachKeepTheirDrives) {
  TwoBoxes w;
  w.os.neighbours[Ip("192.168.1.1")] = "aa-aa-aa-aa-aa-01";
  w.os.neighbours[Ip("192.168.1.2")] = "aa-aa-aa-aa-aa-02";
  w.os.SetRegString("Software\\Tarnic\\Shelvar", "trusted_routers",
                    "192.168.1.1 192.168.1.0/24 aa-aa-aa-aa-aa-01|192.168.1.2 192.168.1.0/24 aa-aa-aa-aa-aa-02");
  w.form->LoadHomeNetwork();
  int cycle = 0;
  w.os.on_send = [&w, &cycle](const fake::SentDatagram& d) {
    if (d.bytes.size() != kDatagramSize) return;
    const auto one = test::ReplyMessage().Address("192.168.1.1").Name("Hall").Share(0, "photos").Sealed();
    const auto two = test::ReplyMessage().Address("192.168.1.2").Name("Study").Share(0, "music").Sealed();
    // The order of the two routers' replies alternates from one cycle to the next.
    if (++cycle % 2) {
      w.os.inbox.push_back({Ip("192.168.1.1"), one});
      w.os.inbox.push_back({Ip("192.168.1.2"), two});
    } else {
      w.os.inbox.push_back({Ip("192.168.1.2"), two});
      w.os.inbox.push_back({Ip("192.168.1.1"), one});
    }
  };
  w.os.RunFor(12000);
  const Figures f = w.Run(40000);
  std::printf("[ figures  ] two trusted original routers, 40 s: %s\n", f.Text().c_str());
  EXPECT_EQ(f.home_switches, 0u);
  EXPECT_EQ(f.connects, 0u);
  EXPECT_EQ(f.present, (std::set<std::string>{kPhotos, kMusic}));
}
