// Pairing on the fake, against a box scripted from the protocol library alone:
// the code typed, the key kept sealed, the drives that come with the box's
// proof, and everything that is no proof (a reply for another PC, a recorded
// one, one from another address, a router of the original protocol).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/settings.h"
#include "discovery/pairings.h"
#include "platform/codes.h"
#include "protocol/crypto.h"
#include "protocol/pairing_code.h"
#include "unit/scripted_box.h"

using test::DiscoveryAgent;
using test::Ip;
using test::Random;
using test::ScriptedBox;
namespace paired = discovery::paired;

namespace {

// Registry key from which LoadPairings reads the "pairings" value. The damaged-pairing test writes
// each of its cases here, as a binary value and once as a string.
const char kAgentKey[] = "Software\\Tarnic\\Shelvar";

// A DiscoveryAgent on the fake platform with one ScriptedBox that hears every datagram the agent
// sends. The box's answers land in os.inbox, and `others`, when set, may add more answers after
// the box has spoken.
struct PairingWorld : DiscoveryAgent {
  ScriptedBox box;
  // Anything else on the LAN: it answers each request cycle with these.
  std::function<void(const fake::SentDatagram&)> others;

  explicit PairingWorld(bool create = true) : DiscoveryAgent(create) {
    // Gives the box's address a MAC in the fake's neighbour table. The legacy test trusts a router
    // with this same MAC.
    os.neighbours[Ip("192.168.1.1")] = "aa-aa-aa-aa-aa-01";
    // The box hears each datagram before `others` does, so its replies are queued first. A forger
    // that must be heard before the box uses push_front.
    os.on_send = [this](const fake::SentDatagram& d) {
      box.Hear(d, os.inbox);
      if (others) others(d);
    };
  }

  // The defaults (no call, Busy, no name) are what a Pair reads back when the done callback never
  // ran within its wait.
  struct Result {
    int calls = 0;
    PairOutcome outcome = PairOutcome::Busy;
    std::string name;
  };
  // Types text into the agent and lets the virtual clock run until it is done.
  Result Pair(const std::string& typed, uint64_t ms = 6000) {
    Result r;
    // Each call of the done callback is counted, so the tests can check that done comes exactly
    // once.
    form->StartPairing(typed, [&r](PairOutcome outcome, const std::string& name) {
      ++r.calls;
      r.outcome = outcome;
      r.name = name;
    });
    // Runs the virtual clock in 50 ms steps until done is called or `ms` has passed. With ms 0 no
    // time runs at all, so only an outcome delivered inside StartPairing itself (BadCode, Busy) is
    // seen.
    for (uint64_t waited = 0; r.calls == 0 && waited < ms; waited += 50) os.RunFor(50);
    return r;
  }
  std::string Typed() const {
    // As a user types what the box printed: lower case, a blank after each dash.
    std::string typed;
    // Example: if the formatted code were "AB-CD", the typed text would be "ab- cd".
    for (char c : discovery::FormatPairingCode(box.code))
      typed += c == '-' ? std::string("- ") : std::string(1, static_cast<char>(std::tolower(c)));
    return typed;
  }
  size_t TraceCount(const std::string& prefix) const {
    size_t n = 0;
    // A line counts only when it begins with the prefix (rfind at position 0).
    for (const std::string& l : os.Traces()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  size_t SentOfSize(size_t size) const {
    // The tests tell datagrams apart only by their byte size: kDatagramSize for the original
    // protocol's request, paired::kRequestSize for a paired poll, and paired::kPairRequestSize for
    // a pairing request.
    return static_cast<size_t>(
        std::count_if(os.sent.begin(), os.sent.end(), [size](const fake::SentDatagram& d) { return d.bytes.size() == size; }));
  }
  std::string Stored() const {
    // Looked up in lower case. If either the key or the "pairings" value is absent, the result is
    // "", which the tests read as nothing stored.
    auto key = os.registry.find("software\\tarnic\\shelvar");
    if (key == os.registry.end() || !key->second.count("pairings")) return "";
    return key->second.at("pairings").data;
  }
  // Lets the agent run 1.5 s of virtual time before a test starts to pair.
  void StartAgent() { os.RunFor(1500); }
};

struct Pairing : PairingWorld, ::testing::Test {};

// Two lower-case hex digits per byte, high nibble first; for example, byte 0x3f gives "3f". Used
// to check that the key never shows up in the trace in hex form either.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

TEST_F(Pairing, TypedCodePairsKeepsTheKeySealedAndTheDrivesComeWithinOnePoll) {
  StartAgent();
  // Taken before pairing so that the time the box took to answer can be bounded below.
  const uint64_t before = os.elapsed_ms;
  const Result r = Pair(Typed());
  ASSERT_EQ(r.calls, 1);
  EXPECT_EQ(r.outcome, PairOutcome::Paired);
  EXPECT_EQ(r.name, "Family box");
  EXPECT_EQ(box.pc_name, "KITCHEN-PC") << "the computer name goes in the request";
  EXPECT_EQ(TraceCount("Paired with Family box"), 1u);
  EXPECT_LT(os.elapsed_ms - before, 1000u) << "a box on the LAN answers the first request";

  // Sealed for the user: the fake's mark is there, the key is not.
  const std::string stored = Stored();
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.find(fake::FakePlatform::kSealMark), std::string::npos);
  ASSERT_EQ(form->pairings.size(), 1u);
  // The 32 raw key bytes as a string. They must not appear anywhere in the stored, sealed value.
  const std::string key(reinterpret_cast<const char*>(form->pairings[0].pc_key.data()), 32);
  EXPECT_EQ(stored.find(key), std::string::npos);
  const std::string keyHex = Hex(form->pairings[0].pc_key.data(), 32);
  for (const std::string& line : os.Traces()) EXPECT_EQ(line.find(keyHex), std::string::npos) << line;

  // Within one poll: the early one after pairing, not the regular one 5 s on.
  const uint64_t paired_at = os.elapsed_ms;
  // Three seconds is enough for the early poll; its connect must fall within 1 s of paired_at.
  os.RunFor(3000);
  EXPECT_EQ(os.connections["Z:"], "\\\\192.168.1.1\\photos");
  const int64_t connected_at = os.TimeOf("wnet.add:Z:");
  ASSERT_GE(connected_at, 0);
  EXPECT_LT(static_cast<uint64_t>(connected_at) - paired_at, 1000u);
  EXPECT_EQ(os.Events("wnet.add:Z:|\\\\192.168.1.1\\photos|user=shv-kitchen").size(), 1u);
  EXPECT_EQ(SentOfSize(kDatagramSize), 0u) << "a paired agent asks no router of the original protocol";
  // Each paired request leaves from a port of its own, which its answer comes to.
  ASSERT_GT(SentOfSize(paired::kRequestSize), 0u);
  for (const fake::SentDatagram& d : os.sent)
    if (d.bytes.size() == paired::kRequestSize)
      EXPECT_EQ(os.Events("sock.bind:" + std::to_string(d.socket) + ":0.0.0.0:0").size(), 1u) << d.socket;
}

TEST_F(Pairing, AMistypedCodeSendsNothing) {
  StartAgent();
  std::string typed = box.code;
  // Swaps the last character between '0' and '1', so it always differs from the one the box
  // printed.
  typed.back() = typed.back() == '0' ? '1' : '0';  // the check character no longer matches
  // Three inputs the code check must refuse: a wrong check character, a code one character short,
  // and the first 26 characters followed by "U!".
  for (const std::string& bad : {typed, box.code.substr(1), box.code.substr(0, 26) + "U" + "!"}) {
    os.sent.clear();
    // With ms 0, BadCode must be reported from within StartPairing, before any time passes.
    const Result r = Pair(bad, 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.outcome, PairOutcome::BadCode) << bad;
    // Two more seconds show that no pairing request leaves later on either.
    os.RunFor(2000);
    EXPECT_EQ(SentOfSize(paired::kPairRequestSize), 0u);
  }
  EXPECT_TRUE(form->pairings.empty());
  EXPECT_EQ(Stored(), "");
}

TEST(PairingFailure, SaysWhyOnceAndKeepsNothing) {
  struct Case {
    const char* what;
    std::function<void(ScriptedBox&)> box;
    PairOutcome outcome;
    const char* trace;
  };
  const Case cases[] = {
      {"no box", [](ScriptedBox& b) { b.on = false; }, PairOutcome::NoAnswer,
       "Pairing failed: no box answered (wrong, used or expired code)"},
      {"another code",
       [](ScriptedBox& b) {
         // The box takes a fresh code and keys. The code typed earlier then matches no box, which
         // must read the same as silence: NoAnswer.
         ASSERT_TRUE(discovery::NewPairingCode(b.code));
         ASSERT_TRUE(paired::DerivePairingKeys(b.code, b.pairing_keys));
       },
       PairOutcome::NoAnswer,
       "Pairing failed: no box answered (wrong, used or expired code)"},
      {"refused", [](ScriptedBox& b) { b.refuses = true; }, PairOutcome::Refused,
       "Pairing failed: the box Family box refused"},
  };
  for (const Case& c : cases) {
    PairingWorld w;  // one agent at a time: the fake is the process's platform
    w.StartAgent();
    const std::string typed = w.Typed();  // the code the user was given
    // Applied after Typed() has been taken, so the user still types the code the box first
    // printed.
    c.box(w.box);
    const PairingWorld::Result r = w.Pair(typed);
    EXPECT_EQ(r.calls, 1) << c.what;
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(w.TraceCount("Pairing failed"), 1u) << c.what;
    EXPECT_EQ(w.TraceCount(c.trace), 1u) << c.what;
    EXPECT_LE(w.SentOfSize(paired::kPairRequestSize), 3u) << c.what << ": a few resends, then it gives up";
    EXPECT_TRUE(w.form->pairings.empty()) << c.what;
    // Six more seconds must bring no second call of done.
    w.os.RunFor(6000);
    EXPECT_EQ(r.calls, 1) << c.what << ": done is called once";
  }
}

TEST_F(Pairing, OneAttemptAtATimeAndTheMessageLoopRunsMeanwhile) {
  StartAgent();
  box.on = false;
  Result first;
  // The first attempt runs against a silent box, so it stays pending for the whole of its wait.
  form->StartPairing(Typed(), [&first](PairOutcome o, const std::string&) {
    ++first.calls;
    first.outcome = o;
  });
  // With ms 0, Busy must come back synchronously while the first attempt is still pending.
  const Result second = Pair(Typed(), 0);
  EXPECT_EQ(second.outcome, PairOutcome::Busy);
  EXPECT_EQ(first.calls, 0) << "StartPairing returns before any answer";
  // sock.select events counted before the wait; more than one new event afterwards shows that
  // receiving went on during the attempt.
  const size_t polls = os.Events("sock.select").size();
  os.RunFor(8000);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.outcome, PairOutcome::NoAnswer);
  EXPECT_GT(os.Events("sock.select").size(), polls + 1) << "the receive cycles ran while it waited";
}

TEST(PairingProof, ThePairingOutlivesTheLogonAndOnlyTheBoxsFreshProofConnects) {
  // The registry and box kept from the first logon. The first PairingWorld is destroyed when its
  // block ends.
  std::map<std::string, std::map<std::string, fake::RegValue>> registry;
  ScriptedBox box;
  {
    PairingWorld first;
    first.StartAgent();
    ASSERT_EQ(first.Pair(first.Typed()).outcome, PairOutcome::Paired);
    first.os.RunFor(6000);
    ASSERT_EQ(first.os.connections.count("Z:"), 1u);
    registry = first.os.registry;
    box = first.box;
  }
  // Genuine replies the box sent during the first logon, replayed by the first forger.
  const std::vector<std::vector<uint8_t>> recorded = box.replies;
  ASSERT_FALSE(recorded.empty());

  // Each forger is heard by the PC after it logged off and on: the pairing is
  // kept, the drives are gone with the logon, and the box itself is silent.
  struct Forger {
    const char* what;
    std::function<void(PairingWorld&, const fake::SentDatagram&)> answer;
  };
  const Forger forgers[] = {
      {"a recorded reply",
       [&](PairingWorld& w, const fake::SentDatagram& d) {
         // Answers each paired poll with the box's last recorded reply, from the box's own
         // address.
         if (d.bytes.size() == paired::kRequestSize) w.os.inbox.push_back({Ip("192.168.1.1"), recorded.back()});
       }},
      {"a reply sealed for another PC",
       [&](PairingWorld& w, const fake::SentDatagram& d) {
         // Copies the PC id and the nonce out of the poll and seals a fresh reply with keys
         // derived from a random 32-byte key. The request and record are right, but the PC key is
         // wrong.
         if (d.bytes.size() != paired::kRequestSize) return;
         paired::Request request;
         std::memcpy(request.pc_id, d.bytes.data() + paired::kIdOffset, paired::kIdSize);
         std::memcpy(request.nonce, d.bytes.data() + paired::kIdOffset + paired::kIdSize, paired::kRequestNonceSize);
         uint8_t key[32];
         Random(key, sizeof key);
         paired::PcKeys keys;
         ASSERT_TRUE(paired::DerivePcKeys(key, keys));
         paired::Reply reply;
         Random(reply.nonce, sizeof reply.nonce);
         Random(reply.ticket, sizeof reply.ticket);
         reply.record = box.record;
         w.os.inbox.push_back({Ip("192.168.1.1"), paired::SealReply(keys, box.box_id, request, reply)});
       }},
      {"the box's own reply from another address",
       [&](PairingWorld& w, const fake::SentDatagram& d) {
         std::deque<fake::Datagram> relayed;
         w.box.on = true;
         w.box.Hear(d, relayed);
         w.box.on = false;
         for (fake::Datagram& g : relayed) w.os.inbox.push_back({Ip("192.168.1.66"), g.bytes, g.to});
       }},
  };
  for (const Forger& forger : forgers) {
    PairingWorld w;
    w.os.registry = registry;  // the pairing, as the last logon left it
    w.box = box;
    w.box.on = false;
    w.others = [&w, &forger](const fake::SentDatagram& d) { forger.answer(w, d); };
    // Reads the pairing from the copied registry, as the agent would after a new logon.
    w.form->LoadPairings();
    ASSERT_EQ(w.form->pairings.size(), 1u) << forger.what << ": kept across the logon";
    w.os.RunFor(16000);
    EXPECT_TRUE(w.os.Events("wnet.add:").empty()) << forger.what;
    // A forgery may be reported by either trace; at least one of them must appear.
    EXPECT_GE(w.TraceCount("Paired reply from ") + w.TraceCount("Reply of Family box rejected"), 1u) << forger.what;
  }

  // And the box itself, after the logon: the agent starts with the pairing and
  // the drives come back.
  PairingWorld w(false);
  // The registry is filled before Create, so the agent starts with the pairing already loaded.
  w.os.registry = registry;
  w.box = box;
  w.Create();
  EXPECT_EQ(w.form->pairings.size(), 1u);
  w.os.RunFor(6000);
  EXPECT_EQ(w.os.connections["Z:"], "\\\\192.168.1.1\\photos");
}

TEST_F(Pairing, AFarewellUnpairsAndTheDrivesGo) {
  StartAgent();
  ASSERT_EQ(Pair(Typed()).outcome, PairOutcome::Paired);
  os.RunFor(6000);
  ASSERT_EQ(os.connections.count("Z:"), 1u);
  os.files_open.insert("Z:");  // the box has cut its sessions: nothing is saved on it any more
  // Within the next ten seconds the box says farewell and the agent must unpair and drop the
  // drive.
  box.says_farewell = true;
  os.RunFor(10000);
  EXPECT_EQ(TraceCount("Unpaired by Family box"), 1u);
  EXPECT_TRUE(os.connections.empty());
  EXPECT_TRUE(form->pairings.empty());
  std::vector<std::string> sealed;
  std::string why;
  // The stored value must still parse after unpairing, as an empty list.
  ASSERT_TRUE(pairing::SplitSealed(Stored(), sealed, why));
  EXPECT_TRUE(sealed.empty()) << "forgotten in the registry too";
}

TEST_F(Pairing, ARemovalCarriesTheTicketOfTheBoxsLastReply) {
  StartAgent();
  ASSERT_EQ(Pair(Typed()).outcome, PairOutcome::Paired);
  os.RunFor(6000);
  ASSERT_EQ(os.connections.count("Z:"), 1u);
  // The message box answers OK, as a user confirming the removal would.
  os.on_message_box = [](const std::string&, const std::string&, uint32_t) { return sv::kIdOk; };
  form->ConfirmRemove(0);
  // The box received one removal, for slot 0, and counted it as not stale.
  ASSERT_EQ(box.removals.size(), 1u);
  EXPECT_EQ(box.removals[0].slot, 0);
  EXPECT_EQ(box.stale_removals, 0);
  EXPECT_TRUE(os.connections.empty());
}

TEST_F(Pairing, ADamagedStoredPairingIsTracedOnceAndIgnored) {
  StartAgent();
  ASSERT_EQ(Pair(Typed()).outcome, PairOutcome::Paired);
  std::vector<std::string> good;
  std::string why;
  ASSERT_TRUE(pairing::SplitSealed(Stored(), good, why));
  ASSERT_EQ(good.size(), 1u);
  struct Case {
    const char* what;
    std::string value;
    size_t kept;
  };
  // A formatted entry one character short, sealed as a whole, so the damage lies inside the seal.
  std::string cut = pairing::FormatEntry(form->pairings[0]);
  cut.pop_back();
  // `kept` is the number of entries still loaded: 1 where a good entry follows the bad one, 0
  // where nothing readable remains.
  const Case cases[] = {
      {"framing cut short", pairing::JoinSealed(good).substr(0, 5), 0},
      {"not sealed for this user", pairing::JoinSealed({good[0].substr(3), good[0]}), 1},
      {"sealed but damaged inside", pairing::JoinSealed({fake::FakePlatform::FakeSeal("\x01short"), good[0]}), 1},
      {"an entry cut short", pairing::JoinSealed({fake::FakePlatform::FakeSeal(cut)}), 0},
  };
  for (const Case& c : cases) {
    os.SetRegString(kAgentKey, "pairings", c.value, sv::kRegBinary);
    os.ClearTimeline();
    form->LoadPairings();
    EXPECT_EQ(form->pairings.size(), c.kept) << c.what;
    size_t damaged = 0;
    for (const std::string& line : os.Traces())
      damaged += line.find("ignored") != std::string::npos || line.find("kept unread") != std::string::npos;
    // Each kind of damage must leave exactly one trace line containing "ignored" or "kept unread".
    EXPECT_EQ(damaged, 1u) << c.what;
  }
  // The same value stored as a string instead of binary cannot be read at all.
  os.SetRegString(kAgentKey, "pairings", "pairings as text", sv::kRegSz);
  os.ClearTimeline();
  form->LoadPairings();
  EXPECT_TRUE(form->pairings.empty());
  EXPECT_EQ(TraceCount("pairings cannot be read: ignored"), 1u);
}

TEST_F(Pairing, WithoutTheSealThePairingLastsThisRunOnly) {
  StartAgent();
  // Every CryptProtectData call is scripted to return 1. The trace checked next shows that the
  // pairing then cannot be sealed.
  os.script.Always("CryptProtectData", 1);
  ASSERT_EQ(Pair(Typed()).outcome, PairOutcome::Paired);
  EXPECT_EQ(TraceCount("The pairing with Family box cannot be sealed"), 1u);
  EXPECT_EQ(form->pairings.size(), 1u);
  const std::string key(reinterpret_cast<const char*>(form->pairings[0].pc_key.data()), 32);
  EXPECT_EQ(Stored().find(key), std::string::npos) << "never kept in clear";
}

TEST(PairingLegacy, OnceMatchedTheOriginalProtocolIsTakenOnlyWhenTheSettingsSaySo) {
  struct Case {
    const char* legacy_routers;
    bool box_on;
    bool old_taken;
  };
  // Legacy off: the old router is never taken. Legacy on with the box silent: the old router is
  // taken. Legacy on with the box answering: the box's share wins.
  const Case cases[] = {{"no", false, false}, {"yes", false, true}, {"yes", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("legacy_routers=") + c.legacy_routers + (c.box_on ? ", the box answers" : ""));
    PairingWorld w;
    w.os.ini[test::kExeDir + "\\Shelvar.ini"]["Settings"]["legacy_routers"] = c.legacy_routers;
    // The settings are loaded before the agent starts, so the whole run sees them.
    LoadSettings(test::kExeDir + "\\Shelvar.ini");
    w.StartAgent();
    ASSERT_EQ(w.Pair(w.Typed()).outcome, PairOutcome::Paired);
    // Switched only after pairing, so pairing itself always succeeds.
    w.box.on = c.box_on;
    // Trusted by the user, with its MAC, before the PC paired.
    w.form->trusted_routers.Add(*home::Parse("192.168.1.1 192.168.1.0/24 aa-aa-aa-aa-aa-01"));
    // A router of the original protocol answers, for the other PCs of the
    // LAN, whenever anyone asks: its replies land on the group, before the box's.
    w.others = [&w](const fake::SentDatagram&) {
      // push_front places the old router's reply ahead of anything the box has queued.
      w.os.inbox.push_front(
          {Ip("192.168.1.1"), test::ReplyMessage().Address("192.168.1.1").Name("Old").Share(0, "old").Sealed()});
    };
    w.os.ClearTimeline();
    w.os.sent.clear();
    w.os.RunFor(20000);
    EXPECT_EQ(w.os.Events("wnet.add:Z:|\\\\192.168.1.1\\old").size(), c.old_taken ? 1u : 0u);
    // Z: must point at the box's share exactly when the box answers.
    EXPECT_EQ(w.os.connections.count("Z:") == 1 && w.os.connections["Z:"] == "\\\\192.168.1.1\\photos", c.box_on);
    const bool legacy = std::string(c.legacy_routers) == "yes";
    EXPECT_EQ(w.SentOfSize(kDatagramSize) > 0, legacy) << "the original request goes out only when allowed";
    EXPECT_EQ(w.TraceCount("Replies of the original protocol are not taken"), legacy ? 0u : 1u);
  }
}

TEST_F(Pairing, TheProvenAddressIsKept) {
  StartAgent();
  ASSERT_EQ(Pair(Typed()).outcome, PairOutcome::Paired);
  os.RunFor(6000);
  EXPECT_EQ(os.connections.size(), 1u);
  // The box moves (a new lease): the pairing follows it, for the next logon too.
  box.address = Ip("192.168.1.5");
  test::PutField(box.record.router_ipaddr, sizeof box.record.router_ipaddr, "192.168.1.5");
  os.RunFor(6000);
  ASSERT_EQ(form->pairings.size(), 1u);
  EXPECT_EQ(form->pairings[0].address, Ip("192.168.1.5"));
  // Reloading from the registry shows that the new address was stored, not only held in memory.
  form->LoadPairings();
  ASSERT_EQ(form->pairings.size(), 1u);
  EXPECT_EQ(form->pairings[0].address, Ip("192.168.1.5"));
}

TEST(PairingAgain, ABoxInstalledAfreshReplacesTheDeadPairingAtItsAddress) {
  std::map<std::string, std::map<std::string, fake::RegValue>> registry;
  {
    PairingWorld first;
    first.StartAgent();
    ASSERT_EQ(first.Pair(first.Typed()).outcome, PairOutcome::Paired);
    first.os.RunFor(6000);
    registry = first.os.registry;
  }
  // The box is set up again from scratch: a new identity at the same address.
  PairingWorld w(false);
  // The new world's ScriptedBox has a new identity, while the registry still holds the old pairing
  // at the same address.
  w.os.registry = registry;
  w.Create();
  ASSERT_EQ(w.form->pairings.size(), 1u);
  w.StartAgent();
  ASSERT_EQ(w.Pair(w.Typed()).outcome, PairOutcome::Paired);
  // Two pairings exist until a poll proves the new box; that proof then drops the dead one.
  EXPECT_EQ(w.form->pairings.size(), 2u) << "the old one is kept until the new one is proven";
  w.os.RunFor(6000);
  ASSERT_EQ(w.form->pairings.size(), 1u);
  EXPECT_EQ(std::memcmp(w.form->pairings[0].box_id.data(), w.box.box_id, sizeof w.box.box_id), 0) << "the new box's";
  EXPECT_EQ(w.TraceCount("Pairing with Family box (box "), 1u);
  EXPECT_EQ(w.os.connections.size(), 1u);
  w.form->LoadPairings();
  EXPECT_EQ(w.form->pairings.size(), 1u) << "for the next logon too";
}
