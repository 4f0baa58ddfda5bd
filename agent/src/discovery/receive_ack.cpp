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

// Reads the datagrams of the window that opened at windowStart, the first one
// already waiting, until one is a reply that passes the checks; each rejected
// reply is traced, and each hint goes to onHint.
std::optional<RouterInfo> FirstTrustedReply(platform::Socket s, uint32_t windowStart,
                                           const std::vector<platform::Adapter>& adapters,
                                           const std::function<void(const discovery::Hint&, uint32_t)>& onHint) {
  platform::Platform& os = Os();
  for (int read = 0; read < kMaxDatagramsPerCycle; ++read) {
    if (read > 0) {
      const uint32_t spent = os.GetTickCount() - windowStart;
      if (spent >= kReplyWaitMs || os.WaitReadable(s, kReplyWaitMs - spent) != 1) break;
    }
    uint8_t received[kDatagramSize] = {};
    uint32_t from = 0;
    // A failed read leaves the cleared buffer, which is opened like any other,
    // and ends the window.
    const int size = os.RecvFrom(s, received, sizeof received, from);
    if (const auto hint = discovery::ParseHint(received, size < 0 ? 0 : static_cast<size_t>(size))) {
      onHint(*hint, from);
      continue;
    }
    const discovery::OpenedDatagram opened = discovery::OpenDatagram(
        received, sizeof received, from, adapters, Settings().default_router_ipaddr);
    if (opened.kind == discovery::Opened::Reply) return opened.record;
    if (opened.kind == discovery::Opened::Rejected) Trace("Reply rejected: " + opened.why);
    if (size < 0) break;
  }
  return std::nullopt;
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
  // With Wi-Fi off the adapter may still be listed while every send fails:
  // such a cycle asked nobody.
  const bool requestsSent = requests_out > 0;
  const bool replyTaken = [&] {
    const uint32_t windowStart = os.GetTickCount();
    const int ready = os.WaitReadable(s, kReplyWaitMs);
    if (ready == 0) {
      Trace("Sel_Result=0 Socket TimeOut NoPacket=" + std::to_string(no_packet));
      if (++no_packet >= kNoPacketWrap) no_packet = 0;
      return false;
    }
    if (ready < 0) return false;
    no_packet = 0;
    // A hint read before the reply was sent before it: this reply answers it.
    const std::optional<RouterInfo> record = FirstTrustedReply(
        s, windowStart, cycle_adapters, [this](const discovery::Hint& hint, uint32_t from) { NoteHint(hint, from, true); });
    if (!record) return false;
    home::HomeNetwork heard;
    switch (JudgeReply(*record, heard)) {
      case trust::Verdict::MacUnknown:
        return false;
      case trust::Verdict::Stranger:
        NoteStranger(*record, heard);
        return false;
      case trust::Verdict::Trusted:
        break;
    }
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
