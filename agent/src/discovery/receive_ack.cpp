// One receive cycle: listen on the group, send the requests, and within one
// second take the first datagram that is a reply we trust.
#include <cstring>
#include <optional>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/reply.h"
#include "discovery/socket_guards.h"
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

// Reads the datagrams of the window that opened at windowStart, the first one
// already waiting, until one is a reply that passes the checks; each rejected
// reply is traced.
std::optional<Taken> FirstTrustedReply(TMainForm& form, platform::Socket s, uint32_t windowStart) {
  platform::Platform& os = Os();
  std::optional<Taken> original;
  for (int read = 0; read < kMaxDatagramsPerCycle; ++read) {
    if (read > 0) {
      const uint32_t spent = os.GetTickCount() - windowStart;
      if (spent >= kReplyWaitMs || os.WaitReadable(s, kReplyWaitMs - spent) != 1) break;
    }
    uint8_t received[kDatagramSize] = {};
    uint32_t from = 0;
    // A failed read leaves the cleared buffer, which is opened like any other,
    // and ends the window.
    const int got = os.RecvFrom(s, received, sizeof received, from);
    const bool readOk = got >= 0;
    // The paired protocol's datagrams are told apart by their size and header;
    // other agents' requests among them are no replies.
    discovery::paired::Type type{};
    if (readOk && discovery::paired::Classify(received, static_cast<size_t>(got), type)) {
      if (type != discovery::paired::Type::Reply) continue;
      if (auto proof = form.OpenPairedReply(received, static_cast<size_t>(got), from)) return Taken{{}, proof};
      continue;
    }
    // While a paired box proves itself, a router of the original protocol on
    // the same LAN (allowed by the settings) does not take its place.
    if (readOk && form.HomeIsPaired() && form.HeardRecently()) continue;
    if (readOk && !form.LegacyAllowed()) {
      if (!form.legacy_told) Trace("Replies of the original protocol are not taken: this PC is paired");
      form.legacy_told = true;
      continue;
    }
    const discovery::OpenedDatagram opened = discovery::OpenDatagram(
        received, sizeof received, from, form.cycle_adapters, Settings().default_router_ipaddr);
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
  const discovery::UdpSocket s;
  if (!s) {
    Trace("create receiving multicast socket failed");
    return;
  }
  // The request sockets bind the same port while this one holds it.
  if (!os.SetSockOpt(s.get(), SockOpt::ReuseAddr, 1)) {
    Trace("Failed to SetSockopt SO_REUSEADDR when Plumet!!\n");
    return;
  }
  if (!os.Bind(s.get(), 0, discovery::kPort)) {
    Trace("MultiCastcast bind failed!! \n");
    return;
  }
  // Best effort: without these the cycle may still hear a reply.
  os.SetSockOpt(s.get(), SockOpt::MulticastLoop, 0);
  os.SetSockOpt(s.get(), SockOpt::MulticastTtl, discovery::kMulticastTtl);
  os.SetSockOpt(s.get(), SockOpt::MulticastIf, 0);
  os.SetSockOpt(s.get(), SockOpt::AddMembership, discovery::kGroupAddress, 0);
  os.SetNonBlocking(s.get());
  ack_received = 0;
  // Sent only now: a reply that comes back before the wait queues on this socket.
  requests_out = 0;
  SendOnAllAdapters();
  SendPairedRequests(s.get());
  // With Wi-Fi off the adapter may still be listed while every send fails:
  // such a cycle asked nobody.
  const bool requestsSent = requests_out > 0;
  const bool replyTaken = [&] {
    const uint32_t windowStart = os.GetTickCount();
    const int ready = os.WaitReadable(s.get(), kReplyWaitMs);
    if (ready == 0) {
      Trace("Sel_Result=0 Socket TimeOut NoPacket=" + std::to_string(no_packet));
      if (++no_packet >= kNoPacketWrap) no_packet = 0;
      return false;
    }
    if (ready < 0) return false;
    no_packet = 0;
    const std::optional<Taken> taken = FirstTrustedReply(*this, s.get(), windowStart);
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
  NoteReceiveCycle(requestsSent, replyTaken);
}
