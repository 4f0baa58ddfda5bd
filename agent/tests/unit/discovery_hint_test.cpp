// Change hints on the fake: the receiving socket that stays on the group
// between polls, the early poll a hint from a trusted router makes, and what
// a hint from anyone else, a broken one, a repeat or a flood cannot do.
#include <gtest/gtest.h>

#include "platform/codes.h"
#include "protocol/hint.h"
#include "unit/discovery_fixture.h"

using test::DiscoveryAgent;
using test::Ip;
using test::ReplyMessage;

namespace {

constexpr uint64_t kBox = 0x5EED5EED5EED5EEDull;
const char kRouter[] = "192.168.1.1";

std::vector<uint8_t> HintBytes(uint64_t counter, const std::string& address = kRouter, uint64_t box = kBox) {
  std::vector<uint8_t> bytes(discovery::kHintSize);
  discovery::BuildHint(bytes.data(), {box, Ip(address), counter});
  return bytes;
}

// An agent whose first poll has taken the reply of its (now trusted) router,
// which answers every request from then on.
struct HintWorld {
  DiscoveryAgent a;
  fake::FakePlatform& os = a.os;
  TMainForm& f = *a.form;
  ReplyMessage reply;
  bool router_on = true;
  uint64_t next_poll = 0;  // when Timer1's next tick falls due

  HintWorld() {
    reply.Address(kRouter).Name("Vela").User("family").Password("pw").Share(0, "photos");
    os.on_send = [this](const fake::SentDatagram&) {
      if (router_on) os.inbox.push_back({Ip(kRouter), reply.Sealed()});
    };
    while (f.group_socket == platform::kInvalidSocket && os.elapsed_ms < 60000) os.RunFor(100);
    EXPECT_NE(f.group_socket, platform::kInvalidSocket);
    for (const auto& e : os.timeline)
      if (e.what.rfind("sock.send:", 0) == 0) next_poll = e.t + 5000;
    // The first reply's drive is connected, and the next poll has found
    // nothing new, before any hint comes: almost five seconds to the next.
    os.RunUntil(next_poll + 300);
    next_poll += 5000;
  }
  void Arrives(uint32_t from, const std::vector<uint8_t>& bytes) { os.inbox.push_back({from, bytes}); }
  size_t Requests() const { return os.Events("sock.send:").size(); }
  std::vector<uint64_t> RequestTimes(uint64_t since) const {
    std::vector<uint64_t> at;
    for (const auto& e : os.timeline)
      if (e.t >= since && e.what.rfind("sock.send:", 0) == 0) at.push_back(e.t);
    return at;
  }
};

TEST(ChangeHint, AHintFromTheTrustedRouterPollsWithin300msAndTheNewStickBecomesADrive) {
  HintWorld w;
  ASSERT_EQ(w.os.connections.size(), 1u);
  w.reply.Share(1, "music");
  const uint64_t heard = w.os.elapsed_ms;
  w.Arrives(Ip(kRouter), HintBytes(1));
  w.os.RunFor(1500);
  ASSERT_LT(w.os.elapsed_ms, w.next_poll) << "the regular poll would have found it too";
  const std::vector<uint64_t> polls = w.RequestTimes(heard);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_LE(polls[0] - heard, 300u);
  EXPECT_EQ(w.os.connections.size(), 2u);
  // The regular poll keeps its own time.
  w.os.RunUntil(w.next_poll + 10);
  EXPECT_EQ(w.RequestTimes(heard).size(), 2u);
}

TEST(ChangeHint, WhatIsNotANewHintFromATrustedRouterDoesNothing) {
  const std::vector<uint8_t> good = HintBytes(1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> otherVersion = good;
  otherVersion[4] = 2;
  const struct {
    const char* what;
    uint32_t from;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"a stranger's own hint", Ip("192.168.1.77"), HintBytes(1, "192.168.1.77")},
      {"the router's address named by a stranger", Ip("192.168.1.77"), good},
      {"another address named by the router's", Ip(kRouter), HintBytes(1, "192.168.1.77")},
      {"short", Ip(kRouter), std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"longer", Ip(kRouter), longer},
      {"other version", Ip(kRouter), otherVersion},
      {"box id zero", Ip(kRouter), HintBytes(1, kRouter, 0)},
      {"a sealed datagram", Ip(kRouter), std::vector<uint8_t>(4096, 0x5A)},
  };
  for (const auto& c : cases) {
    HintWorld w;
    const uint64_t heard = w.os.elapsed_ms;
    w.Arrives(c.from, c.bytes);
    w.os.RunFor(2000);
    ASSERT_LT(w.os.elapsed_ms, w.next_poll);
    EXPECT_TRUE(w.RequestTimes(heard).empty()) << c.what;
    EXPECT_TRUE(w.os.inbox.empty()) << c.what << ": read and dropped";
    EXPECT_FALSE(w.os.TimerRunning(8)) << c.what;
  }
}

TEST(ChangeHint, ARepeatedCounterDoesNothingAndAForgedHighOneSilencesNothing) {
  HintWorld w;
  w.Arrives(Ip(kRouter), HintBytes(1u << 30));  // a forger's, far ahead
  w.os.RunFor(1200);
  uint64_t since = w.os.elapsed_ms;
  // The box's own repeats, and a replay of the forged one.
  for (uint64_t counter : {1u << 30, 1u << 30}) {
    w.Arrives(Ip(kRouter), HintBytes(counter));
    w.os.RunFor(400);
  }
  EXPECT_TRUE(w.RequestTimes(since).empty());
  // The box's next change, with a counter below the forged one, is heard.
  w.Arrives(Ip(kRouter), HintBytes(5));
  w.os.RunFor(400);
  ASSERT_LT(w.os.elapsed_ms, w.next_poll);
  EXPECT_EQ(w.RequestTimes(since).size(), 1u);
  since = w.os.elapsed_ms;
  w.Arrives(Ip(kRouter), HintBytes(5));
  w.os.RunFor(1500);
  EXPECT_TRUE(w.RequestTimes(since).empty());
}

TEST(ChangeHint, AFloodOfNewCountersCostsAtMostOnePollASecond) {
  HintWorld w;
  // The regular poll out of the way: every request below is an early one.
  w.os.RunUntil(w.next_poll + 300);
  const uint64_t start = w.os.elapsed_ms;
  // 1000 hints, one every 3 ms, each with a new counter: about 3.4 s with the
  // polls' own waits, before the next regular poll.
  for (uint64_t counter = 100; counter < 1100; ++counter) {
    w.Arrives(Ip(kRouter), HintBytes(counter));
    w.os.RunFor(3);
  }
  ASSERT_LT(w.os.elapsed_ms, start + 4600);
  const std::vector<uint64_t> polls = w.RequestTimes(start);
  EXPECT_GE(polls.size(), 3u);
  EXPECT_LE(polls.size(), 4u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 1000u) << "poll " << i;
  // Told once per early poll, not once per hint.
  size_t told = 0;
  for (const std::string& l : w.os.Traces()) told += l.rfind("Change hint from 192.168.1.1", 0) == 0;
  EXPECT_LE(told, polls.size() + 1);
}

TEST(ChangeHint, AHintReadInsideAPollIsServedByItAndOneAfterItPollsAgain) {
  HintWorld w;
  // The box's hint comes just before its reply: that reply answers it.
  w.os.on_send = [&](const fake::SentDatagram&) {
    w.Arrives(Ip(kRouter), HintBytes(2));
    w.Arrives(Ip(kRouter), w.reply.Sealed());
    w.os.on_send = [&](const fake::SentDatagram&) { w.Arrives(Ip(kRouter), w.reply.Sealed()); };
  };
  const uint64_t since = w.next_poll - 10;
  w.os.RunUntil(w.next_poll + 2000);
  EXPECT_EQ(w.RequestTimes(since).size(), 1u) << "no early poll for a hint its own poll answered";
  // One that arrives in the 100 ms the poll waits after its reply is read
  // after the wait, and polls again.
  w.os.At(w.next_poll + 5050, [&] { w.Arrives(Ip(kRouter), HintBytes(3)); });
  w.os.RunUntil(w.next_poll + 7000);
  EXPECT_EQ(w.RequestTimes(since).size(), 3u) << "two regular polls and one early poll for counter 3";
  EXPECT_TRUE(w.os.inbox.empty());
}

TEST(ChangeHint, TheIdleAgentKeepsItsSocketAndSetsNoTimerOrNoteOfItsOwn) {
  HintWorld w;
  w.router_on = false;
  const platform::Socket kept = w.f.group_socket;
  w.os.ClearTimeline();
  w.os.RunFor(30000);
  EXPECT_EQ(w.f.group_socket, kept);
  EXPECT_TRUE(w.os.Events("sock.close:" + std::to_string(kept)).empty());
  EXPECT_TRUE(w.os.Events("sock.notify:").empty()) << "asked once, when the socket was kept";
  EXPECT_TRUE(w.os.Events("post:main:0x8066").empty()) << "a note while nothing arrived";
  EXPECT_TRUE(w.os.Events("timer.on:8").empty());
  // The cycles still open one socket per request and none of their own.
  EXPECT_EQ(w.os.Events("sock.open:").size(), w.os.Events("sock.send:").size());
}

TEST(ChangeHint, ANetworkChangeJoinsAfreshOnEveryAdapter) {
  HintWorld w;
  const platform::Socket kept = w.f.group_socket;
  EXPECT_EQ(w.os.Events("sock.opt:" + std::to_string(kept) + ":membership=234.2.2.7@192.168.1.10").size(), 1u);
  w.os.adapters.push_back(test::MakeAdapter({{"10.0.0.5", "255.0.0.0"}}));
  w.os.NetworkChanges();
  w.os.RunFor(1000);
  EXPECT_EQ(w.os.Events("sock.close:" + std::to_string(kept)).size(), 1u);
  const platform::Socket fresh = w.f.group_socket;
  ASSERT_NE(fresh, platform::kInvalidSocket);
  ASSERT_NE(fresh, kept);
  for (const char* adapter : {"192.168.1.10", "10.0.0.5"})
    EXPECT_EQ(w.os.Events("sock.opt:" + std::to_string(fresh) + ":membership=234.2.2.7@" + adapter).size(), 1u)
        << adapter;
  // Still heard on the fresh socket.
  const uint64_t heard = w.os.elapsed_ms;
  w.Arrives(Ip(kRouter), HintBytes(9));
  w.os.RunFor(400);
  EXPECT_EQ(w.RequestTimes(heard).size(), 2u) << "one request per adapter";
}

TEST(ChangeHint, AnAdapterAddressThatWentMakesTheNextCycleJoinAfresh) {
  HintWorld w;
  const platform::Socket kept = w.f.group_socket;
  // No notification (as under Wine): the next poll sees another address.
  w.os.adapters = {test::MakeAdapter({{"192.168.1.20", "255.255.255.0"}})};
  w.os.RunUntil(w.next_poll + 300);
  EXPECT_EQ(w.os.Events("sock.opt:" + std::to_string(kept) + ":membership=234.2.2.7@192.168.1.20").size(), 1u);
  w.os.RunFor(5000);
  EXPECT_EQ(w.os.Events("sock.close:" + std::to_string(kept)).size(), 1u);
  EXPECT_NE(w.f.group_socket, kept);
}

TEST(ChangeHint, WithoutNotesTheCycleClosesItsSocketAsBefore) {
  DiscoveryAgent a;
  a.os.script.Always("WSAAsyncSelect", 10022);
  a.os.RunFor(11000);
  EXPECT_EQ(a.form->group_socket, platform::kInvalidSocket);
  size_t told = 0;
  for (const std::string& l : a.os.Traces()) told += l == "Change hints not heard: polls only";
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(a.os.Events("sock.open:").size(), a.os.Events("sock.close:").size());
}

TEST(ChangeHint, AKeptSocketWhoseReadsFailIsLetGoForAFreshOne) {
  HintWorld w;
  const platform::Socket kept = w.f.group_socket;
  const size_t reads = w.os.Events("sock.recv:" + std::to_string(kept)).size();
  w.os.script.Next("recvfrom", 0, 10050);  // WSAENETDOWN, the datagram left waiting
  w.Arrives(Ip(kRouter), HintBytes(1));
  w.os.RunFor(200);
  EXPECT_EQ(w.f.group_socket, platform::kInvalidSocket);
  EXPECT_EQ(w.os.Events("sock.recv:" + std::to_string(kept)).size(), reads + 1) << "read again and again";
  EXPECT_EQ(w.os.Events("sock.close:" + std::to_string(kept)).size(), 1u);
  w.os.script.Clear("recvfrom");
  w.os.RunUntil(w.next_poll + 300);
  EXPECT_NE(w.f.group_socket, platform::kInvalidSocket);
  EXPECT_NE(w.f.group_socket, kept);
  EXPECT_EQ(w.os.Events("wsa.startup").size(), w.os.Events("wsa.cleanup").size() + 1) << "the fresh socket's own";
}

TEST(ChangeHint, TheStopClosesTheKeptSocket) {
  HintWorld w;
  const platform::Socket kept = w.f.group_socket;
  w.os.SendAt(w.os.elapsed_ms + 10, sv::kWmCloseAgent);
  w.a.RunAndStop(1000);
  EXPECT_EQ(w.os.Events("sock.close:" + std::to_string(kept)).size(), 1u);
  EXPECT_EQ(w.os.Events("wsa.startup").size(), w.os.Events("wsa.cleanup").size());
}

}  // namespace

namespace {

// A paired agent: its box's hint names the box by the first half of its
// identity and comes from the address of the box's last proof.
TEST(ChangeHint, APairedBoxIsKnownByItsIdentityAndProvenAddress) {
  const struct {
    const char* what;
    uint64_t box;
    const char* from;
    bool polls;
  } cases[] = {
      {"the paired box", 0xB0B1B2B3B4B5B6B7ull, "192.168.1.5", true},
      {"its identity from another address", 0xB0B1B2B3B4B5B6B7ull, "192.168.1.6", false},
      {"another identity from its address", 0xB0B1B2B3B4B5B6B8ull, "192.168.1.5", false},
      {"the second half of its identity", 0xB8B9BABBBCBDBEBFull, "192.168.1.5", false},
      // A router of the original protocol the user trusted before pairing:
      // its replies are not taken any more, nor are its hints.
      {"a trusted router of the original protocol", 0x1234, "192.168.1.1", false},
  };
  for (const auto& c : cases) {
    DiscoveryAgent a;
    pairing::Pairing paired;
    for (size_t i = 0; i < paired.box_id.size(); ++i) paired.box_id[i] = static_cast<uint8_t>(0xB0 + i);
    paired.address = Ip("192.168.1.5");
    paired.box_name = "Family box";
    a.form->pairings.push_back(paired);
    a.form->trusted_routers.Add(*home::Parse("192.168.1.1 192.168.1.0/24 aa-aa-aa-aa-aa-01"));
    while (a.form->group_socket == platform::kInvalidSocket && a.os.elapsed_ms < 20000) a.os.RunFor(100);
    ASSERT_NE(a.form->group_socket, platform::kInvalidSocket);
    a.os.RunUntil(5000 + 1500);  // the first poll is over; the next falls due at 10 s
    const size_t sends = a.os.Events("sock.send:").size();
    a.os.inbox.push_back({Ip(c.from), HintBytes(7, c.from, c.box)});
    a.os.RunFor(400);
    EXPECT_EQ(a.os.Events("sock.send:").size() > sends, c.polls) << c.what;
  }
}

}  // namespace
