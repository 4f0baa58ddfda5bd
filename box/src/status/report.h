// `shelvar-router status`: what the running daemon says of each stick and
// each paired PC over the control socket, what the command adds itself (free
// space, Samba's open sessions: a stuck FUSE mount or smbstatus then holds
// up the command, never the daemon), and the report in plain text or JSON.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace router {

struct StickStatus {
  std::string device, label, filesystem;
  // naming, waiting, checking, mounting, shared, removing, held (unmounted,
  // still held by a process), removed (it may be pulled out), not-shared.
  std::string state;
  std::string share;  // its share while it has one
  int slot = -1;      // listed in this slot while >= 0
  std::string folder;  // its mount folder while mounted
  // Who serves it once mounted: the kernel's filesystem type, or the FUSE
  // program; empty before.
  std::string driver;
  bool fuse = false;
  bool read_only = false;
  std::string read_only_why;
  std::string note;  // why it is not shared
  // Of the mounted filesystem, as the command finds it.
  std::optional<uint64_t> free_bytes, size_bytes;
};

struct PcStatus {
  std::string name, label, account;
  int64_t last_heard = 0;  // Unix seconds; 0 for never
  std::optional<int> sessions;  // none when smbstatus did not answer
};

// A stick as one line of the control socket: "stick" and key=value words,
// every text in hex. A field the parser does not know is skipped, so that a
// newer daemon's line still reads.
std::string FormatStickLine(const StickStatus& stick);
bool ParseStickLine(const std::vector<std::string>& words, StickStatus& out);

// Samba's sessions by user, from `smbstatus -p`.
std::map<std::string, int> SessionsByUser(const std::string& smbstatus_output);

// The report. Every text from outside (a label, a PC's name) is escaped as
// the log escapes it; in JSON it is then a string of its own.
std::string StatusText(const std::vector<StickStatus>& sticks, const std::vector<PcStatus>& pcs);
std::string StatusJson(const std::vector<StickStatus>& sticks, const std::vector<PcStatus>& pcs);

// The command: asks the daemon, adds free space and sessions, prints. The
// exit code.
int RunStatusCommand(const Config& config, bool json);

}  // namespace router
