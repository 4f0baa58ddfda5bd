// Change hints: the box multicasts a short datagram when its list changes, and
// the agent, whose receiving socket stays on the group between polls, polls
// early. A hint carries no list and no proof: anyone on the LAN can forge or
// replay one. So it only moves the next poll forward, at most one such poll a
// second whatever arrives, and the drives still follow nothing but a reply
// that passes every check.
//
// One socket serves the polls and the hints: a second one on the same port
// would share the unicast datagrams with it at the system's whim.
#include <algorithm>

#include "app/main_form.h"
#include "app/trace.h"
#include "discovery/socket_guards.h"
#include "platform/codes.h"
#include "platform/platform.h"
#include "protocol/crypto.h"
#include "protocol/wire.h"

using platform::Os;
using platform::SockOpt;

namespace {

// Many PCs hear the same hint: each asks at its own moment within this spread.
constexpr uint32_t kHintSpreadMs = 300;
constexpr uint32_t kHintPollGapMs = 1000;
// Reads per note: the rest of a flood waits for the next note, after the
// window's other messages.
constexpr int kReadsPerNote = 32;
// A box sends each change a few times and there are few boxes: the latest
// hints are enough to know a repeat.
constexpr size_t kSeenHints = 64;

// The agent built for the benchmark's side-by-side: no socket kept, polls only.
#if SHELVAR_BENCH_NO_HINTS
constexpr bool kKeepGroupSocket = false;
#else
constexpr bool kKeepGroupSocket = true;
#endif

uint32_t SpreadMs() {
  uint8_t bytes[2] = {};
  if (!platform::crypto::RandomBytes(bytes, sizeof bytes)) return kHintSpreadMs / 2;
  return static_cast<uint32_t>((bytes[0] << 8) | bytes[1]) % (kHintSpreadMs + 1);
}

}  // namespace

platform::Socket TMainForm::GroupSocket() {
  platform::Platform& os = Os();
  if (group_rejoin) CloseGroupSocket();
  if (group_socket != platform::kInvalidSocket) return group_socket;
  const platform::Socket s = os.UdpSocket();
  if (s == platform::kInvalidSocket) {
    Trace("create receiving multicast socket failed");
    return s;
  }
  // The request sockets bind the same port while this one holds it.
  if (!os.SetSockOpt(s, SockOpt::ReuseAddr, 1)) {
    Trace("Failed to SetSockopt SO_REUSEADDR when Plumet!!\n");
    os.CloseSocket(s);
    return platform::kInvalidSocket;
  }
  if (!os.Bind(s, 0, discovery::kPort)) {
    Trace("MultiCastcast bind failed!! \n");
    os.CloseSocket(s);
    return platform::kInvalidSocket;
  }
  // Best effort: without these the cycle may still hear a reply.
  os.SetSockOpt(s, SockOpt::MulticastLoop, 0);
  os.SetSockOpt(s, SockOpt::MulticastTtl, discovery::kMulticastTtl);
  os.SetSockOpt(s, SockOpt::MulticastIf, 0);
  os.SetSockOpt(s, SockOpt::AddMembership, discovery::kGroupAddress, 0);
  os.SetNonBlocking(s);
  group_rejoin = false;
  group_joined.clear();
  return s;
}

void TMainForm::KeepOrCloseGroupSocket(platform::Socket s) {
  if (s == group_socket) return;
  platform::Platform& os = Os();
  if (kKeepGroupSocket && !stopping) {
    // The socket outlives the cycle's start of the socket layer.
    group_layer_started = os.SocketsStartup();
    if (group_layer_started && os.NotifyReadable(s, Handle(), sv::kWmGroupReadable)) {
      group_socket = s;
      hints_unheard_told = false;
      return;
    }
    if (group_layer_started) os.SocketsCleanup();
    group_layer_started = false;
    if (!hints_unheard_told) Trace("Change hints not heard: polls only");
    hints_unheard_told = true;
  }
  os.CloseSocket(s);
}

void TMainForm::CloseGroupSocket() {
  if (group_socket != platform::kInvalidSocket) Os().CloseSocket(group_socket);
  group_socket = platform::kInvalidSocket;
  group_joined.clear();
  if (group_layer_started) Os().SocketsCleanup();
  group_layer_started = false;
}

void TMainForm::JoinGroupOnAdapters(platform::Socket s) {
  std::vector<uint32_t> now;
  for (const platform::Adapter& adapter : cycle_adapters) {
    if (adapter.addresses.empty()) continue;
    const auto local = platform::ParseIPv4(adapter.addresses.front().address);
    if (local && *local != 0) now.push_back(*local);
  }
  if (now.empty()) return;  // no list, or no address: nothing known to have gone
  // An address that went took its membership with it, on some systems
  // silently: the next cycle starts afresh rather than guess.
  for (uint32_t joined : group_joined)
    if (std::find(now.begin(), now.end(), joined) == now.end()) group_rejoin = true;
  for (uint32_t local : now) {
    if (std::find(group_joined.begin(), group_joined.end(), local) != group_joined.end()) continue;
    group_joined.push_back(local);
    // Refused where the system's own choice of interface joined it already.
    Os().SetSockOpt(s, SockOpt::AddMembership, discovery::kGroupAddress, local);
  }
}

void TMainForm::ReadGroup() {
  for (int read = 0; read < kReadsPerNote && group_socket != platform::kInvalidSocket; ++read) {
    // Asked first: a note may come for datagrams a poll has read since.
    const int ready = Os().WaitReadable(group_socket, 0);
    if (ready == 0) return;
    // One byte more than a hint: anything longer is cut, and then no hint.
    uint8_t received[discovery::kHintSize + 1] = {};
    uint32_t from = 0;
    const int n = ready < 0 ? -1 : Os().RecvFrom(group_socket, received, sizeof received, from);
    if (n < 0) {
      // A socket that fails with datagrams waiting would be noted again at
      // once, and again: the next poll opens a fresh one instead.
      CloseGroupSocket();
      return;
    }
    if (const auto hint = discovery::ParseHint(received, static_cast<size_t>(n))) NoteHint(*hint, from, false);
  }
}

bool TMainForm::HintFromHome(const discovery::Hint& hint, uint32_t from) {
  // A box names the address it sends from; a hint that names another is not one.
  if (hint.address != from) return false;
  // A paired box: its hint names it by the first half of its identity, from
  // the address its last proof came from.
  for (const pairing::Pairing& paired : pairings) {
    uint64_t id = 0;
    for (size_t i = 0; i < 8; ++i) id = (id << 8) | paired.box_id[i];
    if (id == hint.box_id && paired.address == from) return true;
  }
  // A router of the original protocol is known by its address alone, and
  // only while its replies are taken at all.
  if (!LegacyAllowed()) return false;
  for (const home::HomeNetwork& router : trusted_routers.All())
    if (router.router == from) return true;
  return false;
}

void TMainForm::NoteHint(const discovery::Hint& hint, uint32_t from, bool servedNow) {
  if (stopping || !HintFromHome(hint, from)) return;
  // Known by presence, not by size: a forged counter far ahead must not
  // silence the box's own hints that follow.
  for (const SeenHint& seen : seen_hints)
    if (seen.box == hint.box_id && seen.counter == hint.counter) return;
  if (seen_hints.size() >= kSeenHints) seen_hints.erase(seen_hints.begin());
  seen_hints.push_back({hint.box_id, hint.counter});
  // The poll under way asks after it, and so does the one already due.
  if (servedNow || hint_poll_due) return;
  const uint32_t now = Os().GetTickCount();
  uint32_t delay = SpreadMs();
  const uint32_t sinceLast = now + delay - hint_poll_tick;
  if (hint_polled && sinceLast < kHintPollGapMs) delay += kHintPollGapMs - sinceLast;
  hint_poll_due = true;
  hint_polled = true;
  // Reserved now, so that the gap holds however late the timer fires.
  hint_poll_tick = now + delay;
  Trace("Change hint from " + platform::FormatIPv4(from) + ": polling in " + std::to_string(delay) + " ms");
  hint_timer.SetInterval(std::max<uint32_t>(delay, 1));
  hint_timer.SetEnabled(true);
}

void TMainForm::Timer8Timer() {
  hint_timer.SetEnabled(false);
  hint_poll_due = false;
  if (stopping) return;
  TraceCycleBegins();  // a poll of its own, with the trace's own budget
  Timer1Timer();
}
