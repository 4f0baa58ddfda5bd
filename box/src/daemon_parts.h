// What the daemon's rooms share: the timings more than one of them keeps to,
// and a few words of the log. The rooms: loop/ (the poll loop and its child
// jobs), sticks/ (a stick's life from its device event to its removal),
// answers/ (replies, the listing they carry, change hints), samba/ (the
// include smbd serves the sticks from, and its accounts).
#pragma once
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rules.h"
#include "sticks/filesystems.h"

namespace router {

// However many PCs ask, each interface sends at most one reply in this time:
// every reply is the same multicast datagram, and a PC listens for a second.
constexpr uint64_t kReplyGapMs = 200;
// A change is told by a few hints, in case one is lost; the same gap as the
// replies keeps an interface from sending them faster.
constexpr uint64_t kHintGapMs = 250;
static_assert(kHintGapMs >= kReplyGapMs);
constexpr uint64_t kStaleRetryMs = 2000;
constexpr int kHelperTimeoutMs = 30000;

// A descriptor of ours that is done with: a failed close loses nothing we
// wrote (pipes we read, folders we synced).
inline void CloseFd(int& fd) {
  if (fd >= 0) (void)close(fd);
  fd = -1;
}

inline std::string Quoted(const std::string& text) { return "\"" + EscapeForLog(text) + "\""; }

inline std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace router
