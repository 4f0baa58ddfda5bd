// One receive cycle: listen on the group, send the requests, and within one
// second take every reply we trust, one per box or router.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/reply.h"
#include "discovery/socket_guards.h"
#include "protocol/hint.h"
#include "protocol/paired_wire.h"
#include "protocol/wire.h"
#include "platform/codes.h"
#include "platform/platform.h"

using platform::Os;
using platform::SockOpt;

namespace {

constexpr uint32_t kReplyWaitMs = 1000;
constexpr int32_t kNoPacketWrap = 60000;
// Anyone on the LAN can put datagrams on the group without the key, and other
// agents' requests land there too: the router's reply may come after several
// of them. Bounded, so a flood cannot hold the cycle past its second or fill
// the trace.
constexpr int kMaxDatagramsPerCycle = 32;
// Boxes and routers of one LAN answer the same request within milliseconds of
// each other: once one reply is taken, the window stays open only this much
// longer for the others, so that a source that does not answer (a trusted
// office router on the same addresses, a box switched off) does not hold every
// cycle for its whole second.
constexpr uint32_t kMoreRepliesMs = 150;

// What the window gave: a record of the original protocol, or a paired box's proof.
struct Taken {
  RouterInfo record = {};
  std::optional<pairing::Proof> proof;
  uint32_t from = 0;
};

// The cycle's sockets: the group's, and the one the paired requests went out
// from (kInvalidSocket when there were none).
struct CycleSockets {
  platform::Socket group = platform::kInvalidSocket;
  platform::Socket paired = platform::kInvalidSocket;
  // 1: the group's socket is readable, 2: the paired one, 0 time-out, -1 error.
  int Wait(uint32_t ms) const {
    return paired == platform::kInvalidSocket ? Os().WaitReadable(group, ms)
                                              : Os().WaitEitherReadable(group, paired, ms);
  }
};

// The original routers that may still answer this cycle: each trusted one on
// a subnet of this cycle, or the first router heard while the list is empty
// and a PC that never paired may still trust it so.
size_t OriginalsExpected(TMainForm& form) {
  if (!form.LegacyAllowed()) return 0;
  if (form.trusted_routers.Empty()) return form.FirstRouterRule() ? 1 : 0;
  size_t expected = 0;
  for (const home::HomeNetwork& router : form.trusted_routers.All())
    if (home::OnHomeSubnet(router, form.cycle_adapters)) ++expected;
  return expected;
}

bool AllPairedAnswered(const TMainForm& form) {
  for (const pairing::Pairing& p : form.pairings)
    if (p.sent) return false;
  return true;
}

// Reads the datagrams of the window that opened at windowStart, the first one
// already waiting on the socket `ready` named: every reply that passes the
// checks, from every box and router, until the window closes or every source
// that may answer has; each rejected reply is traced. A hint read before the
// reply was sent before it: this cycle answers it.
std::vector<Taken> TakeReplies(TMainForm& form, const CycleSockets& sockets, int ready, uint32_t windowStart) {
  platform::Platform& os = Os();
  std::vector<Taken> taken;
  const size_t originalsExpected = OriginalsExpected(form);
  size_t originals = 0;
  uint32_t windowMs = kReplyWaitMs;
  for (int read = 0; read < kMaxDatagramsPerCycle; ++read) {
    if (read > 0) {
      if (!taken.empty() && originals >= originalsExpected && AllPairedAnswered(form)) break;
      const uint32_t spent = os.GetTickCount() - windowStart;
      if (!taken.empty() && windowMs == kReplyWaitMs) windowMs = std::min(kReplyWaitMs, spent + kMoreRepliesMs);
      if (spent >= windowMs) break;
      ready = sockets.Wait(windowMs - spent);
      if (ready < 1) break;
    }
    uint8_t received[kDatagramSize] = {};
    uint32_t from = 0;
    // A failed read leaves the cleared buffer, which is opened like any other,
    // and ends the window.
    const int got = os.RecvFrom(ready == 2 ? sockets.paired : sockets.group, received, sizeof received, from);
    const bool readOk = got >= 0;
    if (const auto hint = discovery::ParseHint(received, readOk ? static_cast<size_t>(got) : 0)) {
      form.NoteHint(*hint, from, true);
      continue;
    }
    // The paired protocol's datagrams are told apart by their size and header;
    // other agents' requests among them are no replies.
    discovery::paired::Type type{};
    if (readOk && discovery::paired::Classify(received, static_cast<size_t>(got), type)) {
      if (type != discovery::paired::Type::Reply) continue;
      if (auto proof = form.OpenPairedReply(received, static_cast<size_t>(got), from)) taken.push_back({{}, proof, from});
      continue;
    }
    const discovery::OpenedDatagram opened = discovery::OpenDatagram(
        received, sizeof received, from, form.cycle_adapters, Settings().default_router_ipaddr);
    if (opened.kind != discovery::Opened::NotReply) {
      if (!form.LegacyAllowed()) {
        if (!form.legacy_told) Trace("Replies of the original protocol are not taken: this PC is paired");
        form.legacy_told = true;
        continue;
      }
    }
    if (opened.kind == discovery::Opened::Reply) {
      bool again = false;
      for (const Taken& t : taken) again = again || (!t.proof && t.from == from);
      if (!again) {
        taken.push_back({opened.record, std::nullopt, from});
        ++originals;
      }
    }
    if (opened.kind == discovery::Opened::Rejected) Trace("Reply rejected: " + opened.why);
    if (!readOk) break;
  }
  // A paired box that also speaks the original protocol (allowed by the
  // settings) is not a second source of its own shares while it proves
  // itself, in this window or within the minute.
  std::vector<Taken> kept;
  for (Taken& t : taken) {
    bool provenNow = false;
    for (const Taken& other : taken) provenNow = provenNow || (other.proof && other.from == t.from);
    if (!t.proof && (provenNow || form.ProvenRecentlyAt(t.from))) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace

void TMainForm::ReceiveAck() {
  platform::Platform& os = Os();
  const discovery::SocketLayer layer;
  if (!layer) {
    // The timers stop before the box: ticks dispatched inside its modal loop
    // would open another box each. The quit comes after it, or the box's loop
    // would take it and close at once.
    StopWork();
    if (!wsa_box_open_) {
      wsa_box_open_ = true;
      os.MessageBox(Handle(), "WSA Can't Start!", "Tarnic Shelvar", sv::kMbOk | sv::kMbIconWarning | sv::kMbTopmost);
      wsa_box_open_ = false;
      vcl::Application().Terminate();
    }
    return;
  }
  // Kept from the last cycle when it could be. What arrives between polls is
  // read as it comes, so at most a moment's worth waits on it now: a hint
  // among it is answered by this cycle like one that comes in its window.
  const platform::Socket s = GroupSocket();
  if (s == platform::kInvalidSocket) return;
  ack_received = 0;
  // Sent only now: a reply that comes back before the wait queues on this socket.
  requests_out = 0;
  SendOnAllAdapters();
  JoinGroupOnAdapters(s);
  // The paired requests leave from a port of their own: a box answers the
  // asking socket, so another agent on this address (another session of the
  // PC) cannot take the answer away.
  std::optional<discovery::UdpSocket> paired;
  CycleSockets sockets{s};
  if (!pairings.empty()) {
    paired.emplace();
    if (*paired && os.Bind(paired->get(), 0, 0) && os.SetNonBlocking(paired->get())) {
      os.SetSockOpt(paired->get(), SockOpt::MulticastLoop, 0);
      os.SetSockOpt(paired->get(), SockOpt::MulticastTtl, discovery::kMulticastTtl);
      sockets.paired = paired->get();
      SendPairedRequests(sockets.paired);
    } else {
      Trace("No socket for the paired requests");
    }
  }
  // With Wi-Fi off the adapter may still be listed while every send fails:
  // such a cycle asked nobody.
  const bool requestsSent = requests_out > 0;
  const bool replyTaken = [&] {
    const uint32_t windowStart = os.GetTickCount();
    const int ready = sockets.Wait(kReplyWaitMs);
    if (ready == 0) {
      Trace("Sel_Result=0 Socket TimeOut NoPacket=" + std::to_string(no_packet));
      if (++no_packet >= kNoPacketWrap) no_packet = 0;
      return false;
    }
    if (ready < 0) return false;
    no_packet = 0;
    const std::vector<Taken> taken = TakeReplies(*this, sockets, ready, windowStart);
    bool any = false;
    home::HomeNetwork home;
    std::vector<std::pair<RouterInfo, home::HomeNetwork>> strangers;
    for (const Taken& t : taken) {
      home::HomeNetwork heard;
      std::string key, box;
      if (t.proof) {
        // A farewell is an answer too: the box is there, and its drives go.
        if (!AcceptProof(*t.proof, heard)) {
          any = true;
          ack_received = 1;
          continue;
        }
        box = proven_box;
        key = "box " + box;
      } else {
        switch (JudgeReply(t.record, heard)) {
          case trust::Verdict::MacUnknown:
            continue;
          case trust::Verdict::Stranger:
            strangers.push_back({t.record, heard});
            continue;
          case trust::Verdict::Trusted:
            break;
        }
        key = "router " + heard.mac;
      }
      const RouterInfo& record = t.proof ? t.proof->reply.record : t.record;
      if (!any) WaitPumping(100);
      if (stopping) return any;
      std::memcpy(&router_info, &record, sizeof router_info);
      TakeRecord(key, box, heard, record);
      for (const std::string& line : discovery::TakenRecordLines(record)) Trace(line);
      // The network the PC is on: the home's own when any source speaks from it.
      if (!any || (heard.network == home_network.network && heard.mask == home_network.mask)) home = heard;
      any = true;
      ack_received = 1;
    }
    if (any && home.Known()) NoteHomeReply(home);
    // Another router beside a source that answered is only a neighbour on
    // the LAN; in place of one, the drives go as away.
    for (const auto& [record, heard] : strangers) NoteStranger(record, heard, !home.Known());
    return any;
  }();
  KeepOrCloseGroupSocket(s);
  NoteReceiveCycle(requestsSent, replyTaken);
}
