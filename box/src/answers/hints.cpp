// The change hint: when the listing changes, each interface tells it a few
// times under the box's identity and a counter that never runs back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon.h"
#include "daemon_parts.h"
#include "protocol/hint.h"
#include "protocol/ipv4.h"
#include "protocol/wire.h"

namespace router {

namespace {

// A change is told by a few hints, in case one is lost.
constexpr int kHintRepeats = 3;
// The counter kept on disk runs this far ahead of the one in use, so that a
// crash never lets the next run count again from an older value.
constexpr uint64_t kCounterReserve = 1u << 16;

}  // namespace

uint64_t Daemon::BoxIdentity() {
  // One identity: a hint names the box by the first half of the one its
  // pairings rest on, so that a paired agent knows whose hint it is.
  PairingState pairing;
  std::string why;
  const std::string state = host_.ReadFile(config_.state_dir + "/pairings");
  if (!state.empty() && ParsePairingState(state, pairing, why)) {
    uint64_t id = 0;
    for (size_t i = 0; i < 8; ++i) id = (id << 8) | pairing.box_id[i];
    if (id != 0) return id;
  }
  // Without pairings (they are made before the hints start, so only when
  // that file cannot be read): made once and kept, as before there were any.
  const std::string path = config_.state_dir + "/box-id";
  if (const auto kept = KeptBoxId(host_.ReadFile(path))) return *kept;
  uint64_t id = 0;
  while (id == 0)
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(id));
  if (const std::string why = host_.WriteFile(path, text, 0600); !why.empty()) {
    Log("cannot keep the box's identity: " + why);
    return 0;
  }
  return id;
}

std::string Daemon::KeepCounter(uint64_t value) {
  return host_.WriteFile(config_.state_dir + "/hint-counter", std::to_string(value) + "\n", 0600);
}

std::string Daemon::LoadHintState() {
  box_id_ = BoxIdentity();
  if (box_id_ == 0) return "cannot make the box's identity in " + config_.state_dir;
  // The kept value, or the wall clock when the file is lost: either way above
  // anything an earlier run can have sent.
  const uint64_t kept = std::strtoull(host_.ReadFile(config_.state_dir + "/hint-counter").c_str(), nullptr, 10);
  const uint64_t seeded = static_cast<uint64_t>(std::time(nullptr)) << 16;
  hint_counter_ = std::max(kept, seeded);
  hint_reserved_ = hint_counter_ + kCounterReserve;
  if (const std::string why = KeepCounter(hint_reserved_); !why.empty()) {
    box_id_ = 0;
    return "cannot keep the change counter: " + why;
  }
  return {};
}

void Daemon::Changed() {
  if (box_id_ == 0) return;
  ++hint_counter_;
  if (hint_counter_ >= hint_reserved_) {
    if (const std::string why = KeepCounter(hint_counter_ + kCounterReserve); !why.empty()) {
      // Counting on could repeat a counter after a crash: no hints until written.
      --hint_counter_;
      Log("no change hints: cannot keep the change counter: " + why);
      return;
    }
    hint_reserved_ = hint_counter_ + kCounterReserve;
  }
  // Sent from the loop's Tick, once what changed is published.
  for (Interface& iface : interfaces_) iface.hints_left = kHintRepeats;
}

void Daemon::SendHint(Interface& iface, uint64_t now) {
  if (iface.hints_left <= 0 || (iface.hint_sent_ms != 0 && now < iface.hint_sent_ms + kHintGapMs)) return;
  // An agent that asks at once must find the share: smbd reloads it first.
  if (samba_busy_) return;
  uint8_t datagram[discovery::kHintSize];
  discovery::BuildHint(datagram, {box_id_, *platform::ParseIPv4(iface.address), hint_counter_});
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  --iface.hints_left;
  iface.hint_sent_ms = now;
  // A lost hint costs only time: the agents' own polls still find the change.
  if (const int err = host_.Send(iface.sock, datagram, sizeof datagram, group); err != 0 && log_budget_.Allow(now))
    Log("change hint on " + iface.address + " not sent: " + std::strerror(err));
}

}  // namespace router
