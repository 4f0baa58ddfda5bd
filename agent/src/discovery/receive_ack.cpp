// One receive cycle: listen on the group, send the requests, and within one
// second take the first datagram that is a reply we trust.
#include <cstring>
#include <functional>
#include <optional>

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

// What the window gave: a record of the original protocol, or a paired box's proof.
struct Taken {
  RouterInfo record = {};
  std::optional<pairing::Proof> proof;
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

// Reads the datagrams of the window that opened at windowStart, the first one
// already waiting on the socket `ready` named, until one is a reply that
// passes the checks; each rejected reply is traced. A hint read before the
// reply was sent before it: this cycle answers it.
std::optional<Taken> FirstTrustedReply(TMainForm& form, const CycleSockets& sockets, int ready,
                                       uint32_t windowStart) {
  platform::Platform& os = Os();
  std::optional<Taken> original;
  for (int read = 0; read < kMaxDatagramsPerCycle; ++read) {
    if (read > 0) {
      const uint32_t spent = os.GetTickCount() - windowStart;
      if (spent >= kReplyWaitMs) break;
      ready = sockets.Wait(kReplyWaitMs - spent);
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
      if (type != discovery::paired::Type::Reply && type != discovery::paired::Type::RemovalReply) continue;
      if (auto proof = form.OpenPairedReply(received, static_cast<size_t>(got), from)) return Taken{{}, proof};
      continue;
    }
    const discovery::OpenedDatagram opened = discovery::OpenDatagram(
        received, sizeof received, from, form.cycle_adapters, Settings().default_router_ipaddr);
    if (opened.kind != discovery::Opened::NotReply) {
      // While a paired box proves itself, a router of the original protocol
      // on the same LAN (allowed by the settings) does not take its place.
      if (form.HomeIsPaired() && form.HeardRecently()) continue;
      if (!form.LegacyAllowed()) {
        if (!form.legacy_told) Trace("Replies of the original protocol are not taken: this PC is paired");
        form.legacy_told = true;
        continue;
      }
    }
    if (opened.kind == discovery::Opened::Reply) {
      // A paired box's proof, if it comes within the window, goes first.
      if (form.pairings.empty()) return Taken{opened.record, std::nullopt};
      if (!original) original = Taken{opened.record, std::nullopt};
    }
    if (opened.kind == discovery::Opened::Rejected) Trace("Reply rejected: " + opened.why);
    if (!readOk) break;
  }
  return original;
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
    const std::optional<Taken> taken = FirstTrustedReply(*this, sockets, ready, windowStart);
    if (!taken) return false;
    home::HomeNetwork heard;
    if (taken->proof) {
      // A farewell is an answer too: the box is there, and the drives go.
      if (!AcceptProof(*taken->proof, heard)) return true;
    } else {
      switch (JudgeReply(taken->record, heard)) {
        case trust::Verdict::MacUnknown:
          return false;
        case trust::Verdict::Stranger:
          NoteStranger(taken->record, heard);
          return false;
        case trust::Verdict::Trusted:
          break;
      }
      proven_box.clear();
    }
    const RouterInfo* record = taken->proof ? &taken->proof->reply.record : &taken->record;
    std::memset(&router_info, 0, sizeof router_info);
    std::memcpy(&router_info, &*record, sizeof router_info);
    WaitPumping(100);
    ack_received = 1;
    for (int slot = 0; slot < kSlotCount; ++slot) usb_device[slot] = FieldText(router_info.share_name[slot]);
    for (const std::string& line : discovery::TakenRecordLines(router_info)) Trace(line);
    NoteHomeReply(heard);
    return true;
  }();
  KeepOrCloseGroupSocket(s);
  NoteReceiveCycle(requestsSent, replyTaken);
}
