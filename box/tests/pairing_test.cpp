// The box's pairing rules, with a PC played by the protocol library itself.
#include "pairing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/pairing_code.h"

namespace paired = discovery::paired;
using router::Pairing;
using router::PairingState;

namespace {

// Two sender addresses. Attempt limits and answers are kept per sender, so tests use kGuest to act
// as a second host.
constexpr uint32_t kPc = 0xC0A80164;  // 192.168.1.100
constexpr uint32_t kGuest = 0xC0A80165;

// The PC's side of one pairing, as the agent will run it.
struct Pc {
  // Use in this order: construct with a code, seal PairRequest, pass the box's answer to
  // TakePairReply, then build requests with Ask and open answers with TakeReply. Ask reads
  // reply.pc_id, and TakeReply uses the keys that TakePairReply derived.
  std::string code;
  paired::PairingKeys keys{};
  paired::PairRequest request;
  paired::PairReply reply;
  paired::PcKeys pc{};
  // Replaced each time a reply opens, and copied into every request that is not a discovery
  // request.
  uint8_t last_ticket[16] = {};

  // nonce and agent_random are fresh for each Pc, so two Pcs given the same code send different
  // pair requests.
  explicit Pc(const std::string& code_, const std::string& name = "KITCHEN-PC") : code(code_) {
    EXPECT_TRUE(paired::DerivePairingKeys(code, keys));
    platform::crypto::RandomBytes(request.nonce, sizeof request.nonce);
    platform::crypto::RandomBytes(request.agent_random, sizeof request.agent_random);
    request.pc_name = name;
  }
  std::vector<uint8_t> PairRequest() const { return paired::SealPairRequest(keys, request); }
  // Keys are derived only after the reply opens, because derivation needs the box_random the reply
  // carries.
  bool TakePairReply(const std::vector<uint8_t>& d) {
    if (!paired::OpenPairReply(d.data(), d.size(), keys, request.nonce, reply)) return false;
    uint8_t key[32];
    return paired::DerivePcKey(code, request.agent_random, reply.box_random, key) && paired::DerivePcKeys(key, pc);
  }
  paired::Request Ask(paired::RequestKind kind = paired::RequestKind::Discovery, uint8_t slot = 0) const {
    paired::Request r{};
    std::memcpy(r.pc_id, reply.pc_id, 16);
    platform::crypto::RandomBytes(r.nonce, sizeof r.nonce);
    r.kind = kind;
    r.slot = slot;
    if (kind != paired::RequestKind::Discovery) std::memcpy(r.ticket, last_ticket, 16);
    return r;
  }
  // Only a reply that opens updates last_ticket; a failed open keeps the previous ticket.
  bool TakeReply(const paired::Request& sent, const std::vector<uint8_t>& d, paired::Reply& out) {
    if (!paired::OpenReply(d.data(), d.size(), pc, sent, out)) return false;
    std::memcpy(last_ticket, out.ticket, 16);
    return true;
  }
};

// Fakes the box's actions: accounts, saves and log lines are recorded here, and the refuse_ flags
// make account creation or saving fail.
struct PairingTest : ::testing::Test {
  std::map<std::string, std::string> accounts;
  std::vector<std::string> log;
  int saves = 0;
  bool refuse_account = false, refuse_save = false;
  PairingState saved;
  // Milliseconds; each handler gets it together with now / 1000 in seconds.
  int64_t now = 1'000'000;
  RouterInfo base{};
  std::vector<int> removed;
  std::unique_ptr<Pairing> box;

  void SetUp() override {
    PairingState state;
    state.box_id.fill(0x42);
    Pairing::Actions a;
    // Records the account only when not refused, and reports the result through done, with a
    // reason on failure.
    a.add_account = [this](const std::string& user, const std::string& pw, Pairing::Actions::AccountDone done) {
      if (!refuse_account) accounts[user] = pw;
      done(!refuse_account, refuse_account ? "smbpasswd failed" : "");
    };
    a.remove_account = [this](const std::string& user) { accounts.erase(user); };
    // Copies the state into saved, and counts the save, only on success; with refuse_save it fails
    // and gives a reason.
    a.save = [this](const PairingState& s, std::string& why) {
      if (refuse_save) {
        why = "disk full";
        return false;
      }
      saved = s;
      ++saves;
      return true;
    };
    a.log = [this](const std::string& line) { log.push_back(line); };
    box = std::make_unique<Pairing>(state, a);
    std::strcpy(base.router_ipaddr, "192.168.1.1");
    std::strcpy(base.router_name, "Family box");
    std::strcpy(base.share_name[0], "photos");
  }
  std::vector<uint8_t> Pair(const Pc& pc, uint32_t from = kPc) { return Answer(pc.PairRequest(), from); }
  // Collects the answer callback's datagram. More than one answer to a request fails the test, and
  // an empty result means the box stayed silent.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& d, uint32_t from = kPc) {
    std::vector<uint8_t> out;
    int answers = 0;
    box->OnPairRequest(d.data(), d.size(), from, "Family box", now, now / 1000, [&](const std::vector<uint8_t>& a) {
      out = a;
      ++answers;
    });
    EXPECT_LE(answers, 1);
    return out;
  }
  std::vector<uint8_t> Send(const Pc& pc, const paired::Request& r, uint32_t from = kPc) {
    const auto d = paired::BuildRequest(pc.pc, r);
    // The removal callback appends each slot, so a test sees exactly which removals reached the
    // box and in what order.
    return box->OnRequest(d.data(), d.size(), from, base, [this](int s) { removed.push_back(s); }, now, now / 1000);
  }
};

}  // namespace

TEST_F(PairingTest, ACodeMakesOneAccountAndAKeyOnlyThatPcHolds) {
  Pc pc(box->NewCode("kitchen", now));
  ASSERT_TRUE(pc.TakePairReply(Pair(pc)));
  EXPECT_EQ(pc.reply.status, paired::PairStatus::Paired);
  EXPECT_EQ(pc.reply.router_name, "Family box");
  ASSERT_EQ(box->state().pcs.size(), 1u);
  const router::PairedPc& stored = box->state().pcs[0];
  EXPECT_EQ(stored.name, "KITCHEN-PC");
  EXPECT_EQ(stored.label, "kitchen");
  EXPECT_EQ(accounts.at(stored.account), stored.password);
  EXPECT_EQ(saves, 1);
  std::string name;
  // After pairing, the code reports Used and names the PC that used it.
  EXPECT_EQ(box->StateOf(pc.code, now, name), Pairing::CodeState::Used);
  EXPECT_EQ(name, "KITCHEN-PC");

  // Its requests get a record with its own credentials, readable by it alone.
  const paired::Request ask = pc.Ask();
  const auto answer = Send(pc, ask);
  paired::Reply reply;
  ASSERT_TRUE(pc.TakeReply(ask, answer, reply));
  EXPECT_EQ(FieldText(reply.record.username), stored.account);
  EXPECT_EQ(FieldText(reply.record.password), stored.password);
  EXPECT_EQ(FieldText(reply.record.share_name[0]), "photos");
  // guest never calls TakePairReply, so it holds the ids but not the derived keys: it cannot open
  // the answer, and its own request goes unanswered.
  Pc guest(pc.code, "GUEST");
  guest.reply = pc.reply;  // knows the ids, not the key
  EXPECT_FALSE(guest.TakeReply(ask, answer, reply));
  EXPECT_TRUE(Send(guest, guest.Ask(), kGuest).empty());
}

TEST_F(PairingTest, ACodeWorksOnceAndNotAfterTenMinutes) {
  Pc first(box->NewCode("", now));
  const auto request = first.PairRequest();
  const auto reply = Answer(request);
  ASSERT_FALSE(reply.empty());
  // The same request again (its answer lost on the way) gets the same answer.
  EXPECT_EQ(Answer(request), reply);
  // A second PC with the same code, from another sender, gets nothing, and no second PC is stored.
  Pc second(first.code, "OTHER-PC");
  EXPECT_TRUE(Pair(second, kGuest).empty());
  EXPECT_EQ(box->state().pcs.size(), 1u);

  Pc late(box->NewCode("", now));
  // Exactly kCodeLifetimeMs after the code was made already counts as expired.
  now += router::kCodeLifetimeMs;
  std::string name;
  EXPECT_EQ(box->StateOf(late.code, now, name), Pairing::CodeState::Expired);
  EXPECT_TRUE(Pair(late).empty());
  EXPECT_EQ(box->state().pcs.size(), 1u);
}

TEST_F(PairingTest, PairingAttemptsAreBoundedPerSender) {
  const std::string code = box->NewCode("", now);
  // Each wrong code, made by appending X, counts against kPc's attempts for this minute.
  for (int i = 0; i < router::kPairingAttemptsPerMinute; ++i) EXPECT_TRUE(Pair(Pc(box->NewCode("", now) + "X")).empty());
  Pc good(code);
  EXPECT_TRUE(Pair(good).empty());  // the sixth within the minute, though right
  EXPECT_FALSE(Pair(Pc(box->NewCode("", now)), kGuest).empty());  // another sender is not held back
  now += 60 * 1000;
  // A minute later the same sender's correct request is answered.
  EXPECT_FALSE(Pair(good).empty());
}

TEST_F(PairingTest, AFailedAccountOrSaveRefusesAndLeavesNothingBehind) {
  refuse_account = true;
  Pc pc(box->NewCode("", now));
  // A refused pairing still gets an answer the PC can open, with the status Refused.
  ASSERT_TRUE(pc.TakePairReply(Pair(pc)));
  EXPECT_EQ(pc.reply.status, paired::PairStatus::Refused);
  refuse_account = false;
  refuse_save = true;
  Pc again(box->NewCode("", now));
  ASSERT_TRUE(again.TakePairReply(Pair(again)));
  EXPECT_EQ(again.reply.status, paired::PairStatus::Refused);
  // Whichever step failed, no account and no stored PC remain.
  EXPECT_TRUE(accounts.empty());
  EXPECT_TRUE(box->state().pcs.empty());
}

TEST_F(PairingTest, ARemovalCountsOnceWithTheLastTicket) {
  Pc pc(box->NewCode("", now));
  ASSERT_TRUE(pc.TakePairReply(Pair(pc)));
  paired::Reply reply;
  // Before any reply the PC holds no ticket: a removal does nothing.
  auto early = pc.Ask(paired::RequestKind::Removal, 3);
  ASSERT_TRUE(pc.TakeReply(early, Send(pc, early), reply));
  EXPECT_TRUE(removed.empty());
  const auto removal = pc.Ask(paired::RequestKind::Removal, 3);
  // Kept so the exact datagram can be sent again after the ticket has been used.
  const auto recorded = paired::BuildRequest(pc.pc, removal);
  ASSERT_TRUE(pc.TakeReply(removal, Send(pc, removal), reply));
  EXPECT_EQ(removed, std::vector<int>{3});
  // Played again later: the ticket was used, nothing is removed.
  box->OnRequest(recorded.data(), recorded.size(), kGuest, base, [this](int s) { removed.push_back(s); }, now, 0);
  EXPECT_EQ(removed, std::vector<int>{3});
}

TEST_F(PairingTest, UnpairRemovesTheAccountAndSaysFarewellOnce) {
  Pc pc(box->NewCode("den", now));
  ASSERT_TRUE(pc.TakePairReply(Pair(pc)));
  std::string why;
  // An unknown label is refused.
  EXPECT_FALSE(box->Unpair("nobody", now, why));
  ASSERT_TRUE(box->Unpair("den", now, why)) << why;
  EXPECT_TRUE(accounts.empty());
  EXPECT_TRUE(saved.pcs.empty());
  const auto ask = pc.Ask();
  paired::Reply reply;
  // The next request still opens, as a farewell that carries no password; after that the box stays
  // silent.
  ASSERT_TRUE(pc.TakeReply(ask, Send(pc, ask), reply));
  EXPECT_EQ(reply.status, paired::ReplyStatus::Farewell);
  EXPECT_EQ(FieldText(reply.record.password), "");
  EXPECT_TRUE(Send(pc, pc.Ask()).empty());
}

TEST_F(PairingTest, APcThatForgetsTheBoxIsUnpairedByItsOwnRequestWithTheLastTicketOnly) {
  Pc pc(box->NewCode("den", now));
  ASSERT_TRUE(pc.TakePairReply(Pair(pc)));
  paired::Reply reply;
  // No ticket yet, then a stale one: the PC stays paired.
  auto early = pc.Ask(paired::RequestKind::Unpair);
  ASSERT_TRUE(pc.TakeReply(early, Send(pc, early), reply));
  EXPECT_EQ(reply.status, paired::ReplyStatus::Record);
  auto stale = pc.Ask(paired::RequestKind::Unpair);
  // Flipping one bit turns the last reply's ticket into a stale one.
  stale.ticket[0] ^= 1;
  ASSERT_TRUE(pc.TakeReply(stale, Send(pc, stale), reply));
  EXPECT_EQ(reply.status, paired::ReplyStatus::Record);
  EXPECT_EQ(accounts.size(), 1u);
  // With the ticket of the last reply: unpaired, and its farewell is the answer.
  const auto unpair = pc.Ask(paired::RequestKind::Unpair);
  ASSERT_TRUE(pc.TakeReply(unpair, Send(pc, unpair), reply));
  EXPECT_EQ(reply.status, paired::ReplyStatus::Farewell);
  EXPECT_TRUE(accounts.empty());
  EXPECT_TRUE(saved.pcs.empty());
  EXPECT_TRUE(Send(pc, pc.Ask()).empty()) << "nothing more for it";
}

TEST(PairingState, RoundTripsAndRefusesWhatIsMalformed) {
  PairingState state;
  state.box_id.fill(0xAB);
  router::PairedPc pc;
  pc.id.fill(0x01);
  pc.key.fill(0x02);
  // A newline and quotes in the name must survive formatting and parsing.
  pc.name = "PC with\nnewline \"quoted\"";
  pc.account = router::AccountFor(pc.id);
  pc.password = "Abcdefgh23456789Abcdefgh";
  pc.last_heard = 1765000000;
  state.pcs.push_back(pc);
  const std::string text = router::FormatPairingState(state);
  PairingState back;
  std::string why;
  ASSERT_TRUE(router::ParsePairingState(text, back, why)) << why;
  ASSERT_EQ(back.pcs.size(), 1u);
  EXPECT_EQ(back.pcs[0].name, pc.name);
  // The label was never set, and it comes back empty.
  EXPECT_EQ(back.pcs[0].label, "");
  EXPECT_EQ(back.pcs[0].key, pc.key);
  EXPECT_EQ(back.box_id, state.box_id);

  // A valid box line: 32 hex characters.
  const std::string box = "box " + std::string(32, 'a') + "\n";
  const std::string line = text.substr(text.find("pc "));
  // Rebuilds the valid pc line with one whitespace-separated field replaced, placed after a valid
  // box line.
  const auto with = [&](size_t field, const std::string& value) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string p; in >> p;) parts.push_back(p);
    parts[field] = value;
    std::string out;
    for (const auto& p : parts) out += p + " ";
    return box + out + "\n";
  };
  const std::string bad[] = {
      "",                                         // no box line
      box + box,                                  // two
      "box 12\n",                                 // short id
      box + "pc 00\n",                            // fields missing
      with(1, std::string(32, 'g')),              // not hex
      with(2, std::string(62, '0')),              // short key
      with(3, "root"),                            // an account of someone else
      with(4, "pass word"),                       // does not fit
      with(4, "short"),
      with(5, "-1"),
      with(6, "00"),                              // a name with a zero byte
      with(6, std::string(128, '4')),             // 64 bytes: too long
      box + "pc\n",
      box + "what is this\n",
      box + line + line,                          // the same PC twice
  };
  // Every malformed text must fail, and the test checks that out.box_id keeps its 0x77 fill, so a
  // failed parse has not written the box id.
  for (const std::string& text_ : bad) {
    PairingState out;
    out.box_id.fill(0x77);
    EXPECT_FALSE(router::ParsePairingState(text_, out, why)) << text_;
    EXPECT_EQ(out.box_id[0], 0x77) << text_;
  }
}
