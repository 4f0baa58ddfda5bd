// One receive cycle: listen on the group, send the requests, take at most one
// datagram within a second, and keep its record if it is a reply we trust.
#include <cstring>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/reply.h"
#include "discovery/wire.h"
#include "platform/codes.h"
#include "platform/platform.h"

using platform::Os;
using platform::SockOpt;

namespace {
constexpr uint32_t kReplyWaitMs = 1000;
constexpr int32_t kNoPacketWrap = 60000;
}  // namespace

void TMainForm::ReceiveAck() {
  platform::Platform& os = Os();
  if (!os.SocketsStartup()) {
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
  const platform::Socket s = os.UdpSocket();
  if (s == platform::kInvalidSocket) {
    Trace("create receiving multicast socket failed");
    os.SocketsCleanup();
    return;
  }
  // The request sockets bind the same port while this one holds it.
  if (!os.SetSockOpt(s, SockOpt::ReuseAddr, 1)) {
    Trace("Failed to SetSockopt SO_REUSEADDR when Plumet!!\n");
    os.CloseSocket(s);
    os.SocketsCleanup();
    return;
  }
  if (!os.Bind(s, 0, discovery::kPort)) {
    Trace("MultiCastcast bind failed!! \n");
    os.CloseSocket(s);
    os.SocketsCleanup();
    return;
  }
  // Best effort: without these the cycle may still hear a reply.
  os.SetSockOpt(s, SockOpt::MulticastLoop, 0);
  os.SetSockOpt(s, SockOpt::MulticastTtl, discovery::kMulticastTtl);
  os.SetSockOpt(s, SockOpt::MulticastIf, 0);
  os.SetSockOpt(s, SockOpt::AddMembership, discovery::kGroupAddress, 0);
  os.SetNonBlocking(s);
  ack_received = 0;
  // Sent only now: a reply that comes back before the wait queues on this socket.
  SendOnAllAdapters();

  const int ready = os.WaitReadable(s, kReplyWaitMs);
  if (ready == 0) {
    Trace("Sel_Result=0 Socket TimeOut NoPacket=" + std::to_string(no_packet));
    if (++no_packet >= kNoPacketWrap) no_packet = 0;
  } else if (ready > 0) {
    no_packet = 0;
    uint8_t received[kDatagramSize] = {};
    uint32_t from = 0;
    // A failed read leaves the cleared buffer, which is opened like any other.
    os.RecvFrom(s, received, sizeof received, from);
    const discovery::OpenedDatagram opened = discovery::OpenDatagram(
        received, sizeof received, from, discovery::CycleAdapters(), Settings().default_router_ipaddr);
    if (opened.kind == discovery::Opened::Rejected && !ack_received) {
      Trace("Reply rejected: " + opened.why);
    } else if (opened.kind == discovery::Opened::Reply && !ack_received) {
      std::memset(&router_info, 0, sizeof router_info);
      std::memcpy(&router_info, &opened.record, sizeof router_info);
      WaitPumping(100);
      ack_received = 1;
      for (int slot = 0; slot < kSlotCount; ++slot) usb_device[slot] = FieldText(router_info.share_name[slot]);
      Trace("router_ipaddr=" + FieldText(router_info.router_ipaddr));
      Trace("MainForm->usb_device[0]=" + usb_device[0]);
      Trace("MainForm->usb_device[1]=" + usb_device[1]);
      Trace("router_name=" + FieldText(router_info.router_name));
      Trace("username=" + FieldText(router_info.username));
      Trace("password=********");
      Trace("savely_removed=" + FieldText(router_info.savely_removed));
    }
  }
  os.CloseSocket(s);
  os.SocketsCleanup();
}
