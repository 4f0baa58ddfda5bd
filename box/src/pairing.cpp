#include "pairing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "protocol/pairing_code.h"
#include "protocol/crypto.h"
#include "protocol/ipv4.h"
#include "rules.h"

namespace router {
namespace paired = discovery::paired;
namespace crypto = platform::crypto;

namespace {

const char kDigits[] = "0123456789abcdef";

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
bool FromHex(const std::string& hex, std::vector<uint8_t>& out) {
  out.clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const char* hi = std::strchr(kDigits, hex[i]);
    const char* lo = std::strchr(kDigits, hex[i + 1]);
    if (!hex[i] || !hex[i + 1] || !hi || !lo) return false;
    out.push_back(static_cast<uint8_t>((hi - kDigits) << 4 | (lo - kDigits)));
  }
  return true;
}

template <size_t N>
bool FixedFromHex(const std::string& hex, std::array<uint8_t, N>& out) {
  std::vector<uint8_t> bytes;
  if (!FromHex(hex, bytes) || bytes.size() != N) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// Samba passwords from letters and digits only: nothing in them needs quoting
// on smbpasswd's input or in the record's 32-character field.
bool IsSafePassword(const std::string& p) {
  return p.size() >= 16 && p.size() <= 32 &&
         std::all_of(p.begin(), p.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool NewPassword(std::string& out) {
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";  // 56
  uint8_t random[48];
  if (!crypto::RandomBytes(random, sizeof random)) return false;
  out.clear();
  // Rejection keeps every character uniform: 56 * 4 = 224.
  for (uint8_t b : random)
    if (b < 224 && out.size() < 24) out.push_back(kChars[b % 56]);
  return out.size() == 24;
}

template <size_t N>
void Fill(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string Quoted(const std::string& text) { return "\"" + EscapeForLog(text) + "\""; }

}  // namespace

std::string TextToHex(const std::string& text) {
  return text.empty() ? "-" : Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool TextFromHex(const std::string& hex, size_t max, std::string& out) {
  std::vector<uint8_t> bytes;
  if (hex == "-") {
    out.clear();
    return true;
  }
  if (hex.empty() || !FromHex(hex, bytes) || bytes.size() > max || std::find(bytes.begin(), bytes.end(), 0) != bytes.end())
    return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

std::string AccountFor(const Id& pc_id) { return "shv-" + Hex(pc_id.data(), 6); }

std::string FormatPairingState(const PairingState& state) {
  std::string out = "# shelvar-router pairings: written by the daemon, do not edit\n";
  out += "box " + Hex(state.box_id.data(), state.box_id.size()) + "\n";
  for (const PairedPc& pc : state.pcs)
    out += "pc " + Hex(pc.id.data(), pc.id.size()) + " " + Hex(pc.key.data(), pc.key.size()) + " " + pc.account +
           " " + pc.password + " " + std::to_string(pc.last_heard) + " " + TextToHex(pc.name) + " " +
           TextToHex(pc.label) + "\n";
  return out;
}

std::optional<uint64_t> KeptBoxId(const std::string& text) {
  if (text.size() < 16 || text.find_first_not_of("0123456789abcdef") < 16) return std::nullopt;
  const uint64_t id = std::strtoull(text.substr(0, 16).c_str(), nullptr, 16);
  if (id == 0) return std::nullopt;
  return id;
}

bool ParsePairingState(const std::string& text, PairingState& out, std::string& why) {
  PairingState state;
  bool have_box = false;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto bad = [&](const std::string& what) {
      why = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind, rest;
    fields >> kind;
    if (kind == "box") {
      std::string id;
      if (have_box || !(fields >> id) || !FixedFromHex(id, state.box_id) || (fields >> rest))
        return bad("a box line is one id of 32 hex digits, once");
      have_box = true;
    } else if (kind == "pc") {
      PairedPc pc;
      std::string id, key, last, name, label;
      if (!(fields >> id >> key >> pc.account >> pc.password >> last >> name >> label) || (fields >> rest))
        return bad("a pc line has seven fields");
      if (!FixedFromHex(id, pc.id) || !FixedFromHex(key, pc.key)) return bad("a PC's id or key is not hex of its size");
      if (pc.account != AccountFor(pc.id)) return bad("the account does not belong to the PC's id");
      if (!IsSafePassword(pc.password)) return bad("the password is not 16 to 32 letters and digits");
      if (last.empty() || last.size() > 18 || !std::all_of(last.begin(), last.end(), ::isdigit))
        return bad("the time last heard is not a number");
      pc.last_heard = std::stoll(last);
      if (!TextFromHex(name, paired::kPcNameSize - 1, pc.name) || pc.name.empty())
        return bad("the PC's name is not hex of 1 to 63 bytes");
      if (!TextFromHex(label, 64, pc.label))
        return bad("the label is not hex of 1 to 64 bytes");
      for (const PairedPc& other : state.pcs)
        if (other.id == pc.id) return bad("a PC's id is there twice");
      state.pcs.push_back(pc);
    } else {
      return bad("unknown line");
    }
  }
  if (!have_box) {
    why = "no box line";
    return false;
  }
  out = std::move(state);
  return true;
}

// ------------------------------------------------------------------ codes

std::string Pairing::NewCode(const std::string& label, int64_t now_ms) {
  Expire(now_ms);
  Pending p;
  if (!discovery::NewPairingCode(p.code) || !paired::DerivePairingKeys(p.code, p.keys)) return {};
  p.label = label;
  p.expires_ms = now_ms + kCodeLifetimeMs;
  pending_.push_back(p);
  return p.code;
}

Pairing::CodeState Pairing::StateOf(const std::string& code, int64_t now_ms, std::string& pc_name) {
  for (const Pending& p : pending_)
    if (p.code == code) {
      if (p.used) {
        pc_name = p.pc_name;
        return CodeState::Used;
      }
      return now_ms < p.expires_ms ? CodeState::Pending : CodeState::Expired;
    }
  return CodeState::Expired;
}

void Pairing::Forget(const std::string& code) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.code == code; }),
                 pending_.end());
}

void Pairing::Expire(int64_t now_ms) {
  // A used code stays a while for its resend and for the waiting command; an
  // unused one is gone at its expiry.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return now_ms >= p.expires_ms + (p.used ? kCodeLifetimeMs : 0); }),
                 pending_.end());
  for (auto it = leaving_.begin(); it != leaving_.end();)
    it = now_ms >= it->second.until_ms ? leaving_.erase(it) : std::next(it);
}

bool Pairing::AttemptAllowed(uint32_t sender, int64_t now_ms) {
  if (attempts_.size() > 1024) attempts_.clear();  // a flood of senders costs no memory
  auto& times = attempts_[sender];
  while (!times.empty() && now_ms - times.front() >= 60 * 1000) times.pop_front();
  if (static_cast<int>(times.size()) >= kPairingAttemptsPerMinute) return false;
  times.push_back(now_ms);
  return true;
}

// ------------------------------------------------------------------ datagrams

void Pairing::OnPairRequest(const uint8_t* data, size_t size, uint32_t sender, const std::string& router_name,
                            int64_t now_ms, int64_t now_unix, Answer answer) {
  const std::string who = platform::FormatIPv4(sender);
  Expire(now_ms);
  if (!AttemptAllowed(sender, now_ms)) {
    Log("pairing attempt from " + who + " ignored: more than " + std::to_string(kPairingAttemptsPerMinute) +
        " a minute");
    return;
  }
  Id pair_id;
  paired::IdOf(data, pair_id.data());
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return std::memcmp(p.keys.pair_id, pair_id.data(), pair_id.size()) == 0;
  });
  if (it == pending_.end()) {
    Log("pairing attempt from " + who + " with no code pending (wrong, used or expired)");
    return;
  }
  // The same request again (its answer was lost): the same answer again,
  // or still none while its account is being made.
  if (it->used) {
    if (it->request != std::vector<uint8_t>(data, data + size)) Log("pairing attempt from " + who + " with a code already used");
    else if (!it->making) answer(it->reply);
    return;
  }
  paired::PairRequest request;
  if (!paired::OpenPairRequest(data, size, it->keys, request)) {
    Log("pairing attempt from " + who + " refused: it does not open under its code");
    return;
  }
  paired::PairReply reply;
  reply.status = paired::PairStatus::Refused;
  std::memcpy(reply.box_id, state_.box_id.data(), state_.box_id.size());
  std::memset(reply.pc_id, 0, sizeof reply.pc_id);
  reply.router_name = router_name.substr(0, paired::kRouterNameSize - 1);
  PairedPc pc;
  pc.name = request.pc_name;
  pc.label = it->label;
  pc.last_heard = now_unix;
  const bool ok = crypto::RandomBytes(reply.nonce, sizeof reply.nonce) &&
                  crypto::RandomBytes(pc.id.data(), pc.id.size()) &&
                  crypto::RandomBytes(reply.box_random, sizeof reply.box_random) && NewPassword(pc.password) &&
                  paired::DerivePcKey(it->code, request.agent_random, reply.box_random, pc.key.data());
  pc.account = AccountFor(pc.id);
  // The code is spent from here on: a second PC with it gets nothing.
  it->used = true;
  it->making = ok;
  it->request.assign(data, data + size);
  const std::string code = it->code;
  const paired::PairingKeys keys = it->keys;
  if (!ok) return FinishPairing(code, keys, request, reply, pc, who, false, "no random bytes", answer);
  actions_.add_account(pc.account, pc.password,
                       [this, code, keys, request, reply, pc, who, answer](bool made, const std::string& why) {
                         FinishPairing(code, keys, request, reply, pc, who, made, why, answer);
                       });
}

void Pairing::FinishPairing(const std::string& code, const paired::PairingKeys& keys,
                            const paired::PairRequest& request, paired::PairReply reply, PairedPc pc,
                            const std::string& who, bool ok, std::string why, const Answer& answer) {
  if (ok) {
    // A PC that pairs again (its pairing lost) replaces its old entry; the
    // state may have changed while the account was being made.
    PairingState next = state_;
    std::vector<PairedPc> replaced;
    for (auto at = next.pcs.begin(); at != next.pcs.end();)
      if (at->name == pc.name) {
        replaced.push_back(*at);
        at = next.pcs.erase(at);
      } else {
        ++at;
      }
    next.pcs.push_back(pc);
    ok = actions_.save(next, why);
    if (!ok) {
      actions_.remove_account(pc.account);
    } else {
      state_ = std::move(next);
      for (const PairedPc& old : replaced) {
        actions_.remove_account(old.account);
        tickets_.erase(old.id);
      }
    }
  }
  if (ok) {
    reply.status = paired::PairStatus::Paired;
    std::memcpy(reply.pc_id, pc.id.data(), pc.id.size());
    Log("paired with " + Quoted(pc.name) + " at " + who + " (Samba user " + pc.account + ")");
  } else {
    Log("pairing with " + Quoted(pc.name) + " at " + who + " refused: " + why);
  }
  std::vector<uint8_t> sealed = paired::SealPairReply(keys, request.nonce, reply);
  // The code's entry is gone when its command gave up meanwhile; the PC is
  // answered all the same.
  for (Pending& p : pending_)
    if (p.code == code) {
      p.making = false;
      p.pc_name = ok ? pc.name : "";
      p.reply = sealed;
    }
  if (!sealed.empty()) answer(sealed);
}

std::vector<uint8_t> Pairing::OnRequest(const uint8_t* data, size_t size, uint32_t sender, const RouterInfo& base,
                                        const std::function<void(int slot)>& remove, int64_t now_ms,
                                        int64_t now_unix) {
  Expire(now_ms);
  Id pc_id;
  paired::IdOf(data, pc_id.data());
  paired::Request request;
  paired::Reply reply;
  auto pc = std::find_if(state_.pcs.begin(), state_.pcs.end(), [&](const PairedPc& p) { return p.id == pc_id; });
  if (pc == state_.pcs.end()) {
    auto gone = leaving_.find(pc_id);
    if (gone == leaving_.end() || !paired::VerifyRequest(data, size, gone->second.keys, request)) return {};
    // Told once: the key goes with the farewell.
    paired::PcKeys keys = gone->second.keys;
    Log("told " + Quoted(gone->second.name) + " that it is no longer paired");
    leaving_.erase(gone);
    reply.status = paired::ReplyStatus::Farewell;
    std::memset(&reply.record, 0, sizeof reply.record);
    std::memset(reply.ticket, 0, sizeof reply.ticket);
    if (!crypto::RandomBytes(reply.nonce, sizeof reply.nonce)) return {};
    return paired::SealReply(keys, state_.box_id.data(), request, reply);
  }
  paired::PcKeys keys;
  if (!paired::DerivePcKeys(pc->key.data(), keys)) return {};
  if (!paired::VerifyRequest(data, size, keys, request)) {
    Log("request in the name of " + Quoted(pc->name) + " from " + platform::FormatIPv4(sender) +
        " refused: it is not signed with its key");
    return {};
  }
  auto& ticket = tickets_[pc_id];
  if (request.kind == paired::RequestKind::Unpair) {
    // The ticket of the last reply, used once, as for a removal: a recorded
    // unpair request unpairs nobody.
    static const std::array<uint8_t, paired::kTicketSize> kNone{};
    std::string why;
    if (ticket == kNone || !crypto::EqualInConstantTime(ticket.data(), request.ticket, ticket.size())) {
      Log("unpair request from " + Quoted(pc->name) + " refused: its ticket is not the last one given (a replay?)");
    } else if (!UnpairAt(static_cast<size_t>(pc - state_.pcs.begin()), now_ms, why)) {
      Log("unpair request from " + Quoted(pc->name) + " not done: " + why);
    } else {
      // Unpaired at its own word: its farewell answers it now.
      reply.status = paired::ReplyStatus::Farewell;
      std::memset(&reply.record, 0, sizeof reply.record);
      std::memset(reply.ticket, 0, sizeof reply.ticket);
      auto gone = leaving_.find(pc_id);
      if (gone != leaving_.end()) leaving_.erase(gone);
      if (!crypto::RandomBytes(reply.nonce, sizeof reply.nonce)) return {};
      return paired::SealReply(keys, state_.box_id.data(), request, reply);
    }
  }
  if (request.kind == paired::RequestKind::Removal) {
    // The ticket of the last reply, used once: a recorded removal is stale.
    static const std::array<uint8_t, paired::kTicketSize> kNone{};
    if (ticket != kNone && crypto::EqualInConstantTime(ticket.data(), request.ticket, ticket.size()))
      remove(request.slot);
    else
      Log("removal of slot " + std::to_string(request.slot) + " from " + Quoted(pc->name) +
          " refused: its ticket is not the last one given (a replay?)");
  }
  pc->last_heard = now_unix;
  reply.status = paired::ReplyStatus::Record;
  reply.record = base;
  Fill(reply.record.username, pc->account);
  Fill(reply.record.password, pc->password);
  if (!crypto::RandomBytes(reply.nonce, sizeof reply.nonce) || !crypto::RandomBytes(ticket.data(), ticket.size()))
    return {};
  std::memcpy(reply.ticket, ticket.data(), ticket.size());
  return paired::SealReply(keys, state_.box_id.data(), request, reply);
}

bool Pairing::Unpair(const std::string& name_or_label, int64_t now_ms, std::string& why) {
  Expire(now_ms);
  std::vector<size_t> matches;
  for (size_t i = 0; i < state_.pcs.size(); ++i)
    if (state_.pcs[i].name == name_or_label || (!state_.pcs[i].label.empty() && state_.pcs[i].label == name_or_label))
      matches.push_back(i);
  if (matches.empty()) {
    why = "no paired PC has that name or label";
    return false;
  }
  if (matches.size() > 1) {
    why = "more than one paired PC has that name or label";
    return false;
  }
  return UnpairAt(matches[0], now_ms, why);
}

bool Pairing::UnpairAt(size_t index, int64_t now_ms, std::string& why) {
  PairingState next = state_;
  const PairedPc pc = next.pcs[index];
  next.pcs.erase(next.pcs.begin() + static_cast<std::ptrdiff_t>(index));
  if (!actions_.save(next, why)) return false;
  state_ = std::move(next);
  actions_.remove_account(pc.account);
  tickets_.erase(pc.id);
  Leaving leaving;
  leaving.name = pc.name;
  leaving.until_ms = now_ms + kFarewellMs;
  if (paired::DerivePcKeys(pc.key.data(), leaving.keys)) leaving_[pc.id] = leaving;
  Log("unpaired " + Quoted(pc.name) + " (Samba user " + pc.account + " removed)");
  return true;
}

}  // namespace router
