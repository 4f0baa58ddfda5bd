// Pairing with a box through the code it printed: one sealed request on the
// discovery group of every adapter, resent a few times, and the box's answer
// read from the attempt's own socket by a timer, so the message loop never
// waits for it. The PC's key is kept sealed for the user in the agent's key.
#include <algorithm>
#include <cstring>

#include "app/agent_names.h"
#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/socket_guards.h"
#include "platform/codes.h"
#include "protocol/crypto.h"
#include "protocol/pairing_code.h"
#include "protocol/wire.h"

using platform::Os;
namespace paired = discovery::paired;

namespace {

const char kPairingsValue[] = "pairings";
// A box on the LAN answers within a few milliseconds; a request or its answer
// lost on Wi-Fi is made good by a resend.
constexpr uint32_t kResendMs = 1000;
constexpr int kSends = 3;
constexpr uint32_t kGiveUpMs = 4000;
// The answers read at one tick: anyone can put datagrams on the group.
constexpr int kMaxReadsPerTick = 16;
// The drives come with the first poll after the pairing, not the next regular one.
constexpr uint32_t kPollAfterPairingMs = 250;

bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

const char* CodeProblem(discovery::CodeCheck check) {
  switch (check) {
    case discovery::CodeCheck::WrongLength: return "it does not have 27 characters";
    case discovery::CodeCheck::BadCharacter: return "it has a character no code has";
    case discovery::CodeCheck::BadCheck: return "its check character does not match";
    case discovery::CodeCheck::Ok: break;
  }
  return "";
}

}  // namespace

struct TMainForm::PairAttempt {
  std::string code;  // canonical
  paired::PairingKeys keys{};
  paired::PairRequest request{};
  std::vector<uint8_t> datagram;
  platform::Socket socket = platform::kInvalidSocket;
  bool layer = false;  // the socket layer was started for it
  uint32_t started = 0;
  uint32_t next_send = 0;
  int sends = 0;
  std::function<void(PairOutcome, const std::string&)> done;
};

bool TMainForm::LegacyAllowed() const { return pairings.empty() || Settings().legacy_routers; }

bool TMainForm::ProvenRecentlyAt(uint32_t address) {
  for (const Source& source : sources)
    if (!source.box_id.empty() && source.heard.router == address && SourceFresh(source)) return true;
  return false;
}

void TMainForm::StartPairing(const std::string& typed,
                             std::function<void(PairOutcome, const std::string& box_name)> done) {
  if (pair_attempt_ || stopping) {
    Trace(stopping ? "Pairing not started: the agent is stopping" : "Pairing not started: another one is running");
    if (done) done(stopping ? PairOutcome::NoAnswer : PairOutcome::Busy, "");
    return;
  }
  std::string code;
  const discovery::CodeCheck check = discovery::CleanPairingCode(typed, code);
  if (check != discovery::CodeCheck::Ok) {
    // The code is a secret: the trace says only what is wrong with it.
    Trace(std::string("Pairing code not sent: ") + CodeProblem(check));
    if (done) done(PairOutcome::BadCode, "");
    return;
  }
  auto attempt = std::make_shared<PairAttempt>();
  attempt->code = code;
  std::fill(code.begin(), code.end(), '\0');
  attempt->done = std::move(done);
  attempt->request.pc_name = Os().ComputerName().substr(0, paired::kPcNameSize - 1);
  if (!paired::DerivePairingKeys(attempt->code, attempt->keys) ||
      !platform::crypto::RandomBytes(attempt->request.nonce, sizeof attempt->request.nonce) ||
      !platform::crypto::RandomBytes(attempt->request.agent_random, sizeof attempt->request.agent_random) ||
      (attempt->datagram = paired::SealPairRequest(attempt->keys, attempt->request)).empty()) {
    Trace("Pairing failed: the request cannot be sealed");
    if (attempt->done) attempt->done(PairOutcome::NoAnswer, "");
    return;
  }
  platform::Platform& os = Os();
  attempt->layer = os.SocketsStartup();
  attempt->socket = attempt->layer ? os.UdpSocket() : platform::kInvalidSocket;
  // A port of its own: the box answers to the asking socket, and no receive
  // cycle reads the answer away.
  if (attempt->socket == platform::kInvalidSocket || !os.Bind(attempt->socket, 0, 0) ||
      !os.SetNonBlocking(attempt->socket)) {
    Trace("Pairing failed: no socket for it");
    pair_attempt_ = attempt;
    FinishPairing(PairOutcome::NoAnswer, "");
    return;
  }
  os.SetSockOpt(attempt->socket, platform::SockOpt::MulticastLoop, 0);
  os.SetSockOpt(attempt->socket, platform::SockOpt::MulticastTtl, discovery::kMulticastTtl);
  attempt->started = attempt->next_send = os.GetTickCount();
  pair_attempt_ = attempt;
  Trace("Pairing: asking the boxes of the network as " + Printable(attempt->request.pc_name));
  pair_timer.SetEnabled(true);
  Timer7Timer();
}

void TMainForm::Timer7Timer() {
  const std::shared_ptr<PairAttempt> attempt = pair_attempt_;
  if (!attempt) {
    pair_timer.SetEnabled(false);
    return;
  }
  platform::Platform& os = Os();
  for (int read = 0; read < kMaxReadsPerTick && os.WaitReadable(attempt->socket, 0) == 1; ++read) {
    uint8_t received[kDatagramSize] = {};
    uint32_t from = 0;
    const int n = os.RecvFrom(attempt->socket, received, sizeof received, from);
    if (n < 0) break;
    paired::Type type{};
    if (!paired::Classify(received, static_cast<size_t>(n), type) || type != paired::Type::PairReply) continue;
    paired::PairReply reply;
    if (!paired::OpenPairReply(received, static_cast<size_t>(n), attempt->keys, attempt->request.nonce, reply)) {
      Trace("Pairing: an answer from " + platform::FormatIPv4(from) + " does not open: ignored");
      continue;
    }
    const std::string name = Printable(reply.router_name);
    if (reply.status != paired::PairStatus::Paired) {
      Trace("Pairing failed: the box " + name + " refused");
      FinishPairing(PairOutcome::Refused, name);
      return;
    }
    pairing::Pairing p;
    std::memcpy(p.box_id.data(), reply.box_id, p.box_id.size());
    std::memcpy(p.pc_id.data(), reply.pc_id, p.pc_id.size());
    p.box_name = reply.router_name;
    p.address = from;
    if (!paired::DerivePcKey(attempt->code, attempt->request.agent_random, reply.box_random, p.pc_key.data()) ||
        !paired::DerivePcKeys(p.pc_key.data(), p.keys)) {
      Trace("Pairing failed: the key cannot be derived");
      FinishPairing(PairOutcome::NoAnswer, "");
      return;
    }
    // Paired again with the same box: the new key replaces the old one.
    for (auto it = pairings.begin(); it != pairings.end();)
      it = it->box_id == p.box_id ? pairings.erase(it) : it + 1;
    pairings.push_back(p);
    ever_paired = true;
    SavePairings();
    Trace("Paired with " + name);
    FinishPairing(PairOutcome::Paired, name);
    wake_polls = {os.GetTickCount() + kPollAfterPairingMs};
    wake_timer.SetEnabled(true);
    return;
  }
  const uint32_t now = os.GetTickCount();
  if (TickReached(now, attempt->started + kGiveUpMs)) {
    Trace("Pairing failed: no box answered (wrong, used or expired code)");
    FinishPairing(PairOutcome::NoAnswer, "");
    return;
  }
  if (attempt->sends >= kSends || !TickReached(now, attempt->next_send)) return;
  ++attempt->sends;
  attempt->next_send = now + kResendMs;
  std::vector<platform::Adapter> adapters;
  if (os.GetAdapters(adapters) != sv::kNoError) return;
  for (const platform::Adapter& adapter : adapters) {
    if (adapter.addresses.empty()) continue;
    const uint32_t local = platform::ParseIPv4(adapter.addresses.front().address).value_or(0);
    if (local == 0 || !os.SetSockOpt(attempt->socket, platform::SockOpt::MulticastIf, local)) continue;
    os.SendTo(attempt->socket, attempt->datagram.data(), static_cast<uint32_t>(attempt->datagram.size()),
              discovery::kGroupAddress, discovery::kPort);
  }
}

void TMainForm::FinishPairing(PairOutcome outcome, const std::string& box_name) {
  const std::shared_ptr<PairAttempt> attempt = std::move(pair_attempt_);
  pair_attempt_.reset();
  pair_timer.SetEnabled(false);
  if (!attempt) return;
  platform::Platform& os = Os();
  if (attempt->socket != platform::kInvalidSocket) os.CloseSocket(attempt->socket);
  if (attempt->layer) os.SocketsCleanup();
  // The code and the random value behind the key are of no use to anyone now.
  std::fill(attempt->code.begin(), attempt->code.end(), '\0');
  std::memset(attempt->request.agent_random, 0, sizeof attempt->request.agent_random);
  std::memset(&attempt->keys, 0, sizeof attempt->keys);
  if (attempt->done) attempt->done(outcome, box_name);
}

void TMainForm::LoadPairings() {
  pairings.clear();
  unopened_pairings.clear();
  pairings_unreadable = false;
  vcl::TRegistry reg;
  if (!reg.OpenKey(kAgentKey, false)) return;
  uint32_t type = 0;
  std::string value;
  const uint32_t rc = reg.ReadBytes(kPairingsValue, value, type);
  if (rc == sv::kErrorFileNotFound) return;
  // The value is there, even empty: this PC has paired, and no router is
  // trusted any more for being the first one heard.
  ever_paired = true;
  std::vector<std::string> sealed;
  std::string why;
  if (rc != sv::kNoError || type != sv::kRegBinary) {
    Trace(std::string(kPairingsValue) + " cannot be read: ignored");
    pairings_unreadable = true;
    return;
  }
  if (!pairing::SplitSealed(value, sealed, why)) {
    Trace(std::string(kPairingsValue) + " is damaged (" + why + "): ignored");
    pairings_unreadable = true;
    return;
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string clear;
    pairing::Pairing p;
    const std::string which = std::string(kPairingsValue) + " entry " + std::to_string(i + 1);
    if (!Os().UnprotectData(sealed[i], clear)) {
      // Another user's, or DPAPI not ready at this logon: kept as it is.
      Trace(which + " does not open for this user: kept unread");
      unopened_pairings.push_back(sealed[i]);
    } else if (!pairing::ParseEntry(clear, p, why)) {
      Trace(which + " is damaged (" + why + "): kept unread");
      unopened_pairings.push_back(sealed[i]);
    } else {
      Trace("Pairing kept: " + Printable(p.box_name) + " (box " + pairing::IdText(p.box_id) + ")");
      pairings.push_back(std::move(p));
    }
    std::fill(clear.begin(), clear.end(), '\0');
  }
}

bool TMainForm::SavePairings() {
  // A value whose framing cannot be read may still hold pairings that a later
  // version, or a repair, can read: it is never written over.
  if (pairings_unreadable) {
    Trace(std::string(kPairingsValue) + " is not written over: it could not be read");
    return false;
  }
  std::vector<std::string> sealed = unopened_pairings;
  for (const pairing::Pairing& p : pairings) {
    std::string clear = pairing::FormatEntry(p);
    std::string entry;
    const bool ok = Os().ProtectData(clear, entry);
    std::fill(clear.begin(), clear.end(), '\0');
    // Never kept in clear: without the seal the pairing lasts this run only.
    if (!ok) {
      Trace("The pairing with " + Printable(p.box_name) + " cannot be sealed: kept until the agent stops");
      continue;
    }
    sealed.push_back(entry);
  }
  vcl::TRegistry reg;
  if (!reg.OpenKey(kAgentKey, true) || !reg.WriteBytes(kPairingsValue, pairing::JoinSealed(sealed))) {
    Trace(std::string(kPairingsValue) + " can't be written");
    return false;
  }
  return true;
}
