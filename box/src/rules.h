// The daemon's decisions that need no system: the share name a label gives,
// the slot a stick takes, the Samba include it writes, the reply budget of a
// sender and the escaping of log text. Everything here treats a label, a
// router name or a device's field as hostile bytes.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/router_info.h"

namespace router {

// The fallback share name, for a label that leaves nothing usable.
constexpr char kFallbackShareName[] = "USB";

// A share name for a stick with this filesystem label, unique (ignoring case,
// as SMB does) among `taken`. Only letters, digits, blanks and a few marks
// survive; anything else becomes '_'. The result is what the agent uses as it
// stands (its cut changes nothing), a plain share name, no name Samba keeps
// for itself, and safe inside a line of a Samba configuration.
std::string ShareNameFromLabel(const std::string& label, const std::vector<std::string>& taken);

// True for a name ShareNameFromLabel can give: checked again before a name
// goes into the Samba configuration.
bool IsSafeShareName(const std::string& name);

// A path the daemon writes into the Samba configuration or mounts on:
// absolute, only letters, digits and "/._-", no "." or ".." part.
bool IsSafePath(const std::string& path);

// Text from outside (a label, a router name) for one log line: control bytes
// (C0, DEL, the C1 range raw or as UTF-8 C2 80..C2 9F), Unicode format
// characters (bidi controls, zero-width marks) and line and paragraph
// separators, bytes that are not UTF-8, and the backslash itself are written
// as \xNN, byte by byte.
std::string EscapeForLog(const std::string& text);

// The slots of the record. A stick keeps the slot it had while the daemon
// runs (by its filesystem UUID): a new stick takes the lowest slot that is
// neither listed nor kept for another stick; when every free slot is kept,
// the lowest one not listed is taken from the stick that kept it.
class SlotTable {
 public:
  // The slot for this stick, now listed; nullopt when all 26 are listed.
  std::optional<int> Take(const std::string& uuid);
  // The slot no longer lists a stick; it stays kept for the stick's UUID.
  void Free(int slot);
  bool Listed(int slot) const { return !listed_[static_cast<size_t>(slot)].empty(); }

 private:
  std::array<std::string, kSlotCount> listed_;
  std::map<std::string, int> kept_;
};

// The share (section) names in what `testparm -s` prints of the box's whole
// Samba configuration, its includes read; "global" left out.
std::vector<std::string> SectionNames(const std::string& testparm_output);

// The device column of /etc/fstab: a path, or TAG=value (UUID, LABEL,
// PARTUUID, PARTLABEL); `point` is the mount point column.
struct FstabEntry {
  std::string tag, value, point;
};
std::vector<FstabEntry> ParseFstab(const std::string& text);

struct SambaShare {
  std::string name;  // from ShareNameFromLabel
  std::string path;  // the stick's mount folder
  bool read_only = false;
  std::string hidden_name;  // an entry of its root that is no file (a label as fusefat lists it)
};

// The global settings of the include, as the box's configuration asks.
struct SambaGlobals {
  bool encrypt = true;               // smb_encrypt: off on a box whose CPU cannot carry it
  std::string min_protocol = "SMB3";  // the box's own when it asks for more (SMB3_11)
};

// The include file of the box's Samba: the global settings the agent's drives
// need (SMB3 or later, encryption desired, signing mandatory, NTLMv2 only, no
// guest, no password changed by a PC), then one section per stick that only
// the accounts in `user` (blank-separated) may open. A share whose name or
// path is not safe is left out (never written half); with no account, or one
// that is not a safe user name, no share is written. With `sync_on_close`, a
// file a PC closes is on the stick before the close is answered.
std::string SambaInclude(const std::vector<SambaShare>& shares, const std::string& user, bool sync_on_close,
                         const SambaGlobals& globals = {});

// Replies per sender: a bucket of `burst` replies that refills at `per_second`.
// A PC asks once per adapter every five seconds; a flood from one address
// gets no more than the bucket allows.
class ReplyBudget {
 public:
  ReplyBudget(double per_second, double burst) : rate_(per_second), burst_(burst) {}
  bool Allow(uint32_t sender, uint64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    uint64_t at_ms;
  };
  double rate_, burst_;
  std::map<uint32_t, Bucket> buckets_;
};

// A budget for everything a flood of senders can ask for together (log
// lines, removal scans): `burst` at once, `per_second` after that. What it
// refuses is counted, so that one line can say how much was dropped.
class SharedBudget {
 public:
  SharedBudget(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}
  bool Allow(uint64_t now_ms);
  // What was refused since the last call, and the count starts again.
  uint64_t TakeDropped() { return std::exchange(dropped_, 0); }
  uint64_t Dropped() const { return dropped_; }

 private:
  double rate_, burst_, tokens_;
  uint64_t at_ms_ = 0, dropped_ = 0;
};

}  // namespace router
