// The registry list of the drive letters this agent has connected, so that a
// later run can cancel the connections that a crash left behind.
#include <array>
#include <string>
#include <vector>

#include "app/agent_names.h"
#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

namespace {

const char kLetterValue[] = "used_latter";
const char kRetryTrace[] = "can't open register try_regopen=";

// Reads the list into value. False when the value exists but cannot be read
// as text: it is then traced and value is empty, so the callers treat it as an
// empty list, and an add leaves it alone rather than destroy what it holds.
bool ReadLetterList(const vcl::TRegistry& reg, std::string& value) {
  uint32_t type = sv::kRegNone;
  switch (reg.ReadText(kLetterValue, value, &type)) {
    case vcl::TRegistry::Read::Ok:
    case vcl::TRegistry::Read::Missing:
      return true;
    case vcl::TRegistry::Read::WrongType:
      Trace(std::string(kLetterValue) + " is " + drives::RegTypeName(type) + ", not text: read as empty");
      return false;
    case vcl::TRegistry::Read::Failed:
      break;
  }
  Trace(std::string(kLetterValue) + " can't be read: read as empty");
  return false;
}

// Beside the list, the remote path each listed letter was connected to, so
// that the start-up clean-up can tell the agent's drive from one the user has
// mapped on the same letter since: entries "Z:\\host\share" joined by '|',
// which neither a drive text nor a share path holds, in the order of the letters.
const char kPathValue[] = "used_latter_path";
constexpr char kPathSeparator = '|';
// Malformed pieces of a hand-edited or damaged list are traced one by one up
// to this many; the rest are counted in one line.
constexpr size_t kMaxTracedPieces = 26;

bool IsDriveText(const std::string& piece) {
  return piece.size() == 2 && piece[0] >= 'A' && piece[0] <= 'Z' && piece[1] == ':';
}

// The recorded path of each letter, 'A'..'Z'; empty where none is recorded.
using PathTable = std::array<std::string, 26>;

PathTable ParsePaths(const std::string& value) {
  PathTable paths;
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(kPathSeparator, at);
    if (end == std::string::npos) end = value.size();
    const std::string entry = value.substr(at, end - at);
    if (entry.size() > 2 && IsDriveText(entry.substr(0, 2)) && paths[entry[0] - 'A'].empty())
      paths[entry[0] - 'A'] = entry.substr(2);
    at = end + 1;
  }
  return paths;
}

std::string FormatPaths(const PathTable& paths) {
  std::string value;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    if (!value.empty()) value += kPathSeparator;
    value += static_cast<char>('A' + i);
    value += ':';
    value += paths[i];
  }
  return value;
}

PathTable ReadPaths(const vcl::TRegistry& reg) {
  std::string value;
  if (reg.ReadText(kPathValue, value) != vcl::TRegistry::Read::Ok) return {};
  return ParsePaths(value);
}

// Records (or, with an empty path, forgets) the path of one drive text.
void WritePath(vcl::TRegistry& reg, const std::string& drive, const std::string& path) {
  if (!IsDriveText(drive)) return;
  std::string old;
  const bool present = reg.ReadText(kPathValue, old) == vcl::TRegistry::Read::Ok;
  PathTable paths = ParsePaths(old);
  paths[drive[0] - 'A'] = path.find(kPathSeparator) == std::string::npos ? path : std::string();
  const std::string value = FormatPaths(paths);
  if (value != old && (present || !value.empty())) reg.WriteString(kPathValue, value);
}

}  // namespace

void TMainForm::RegAddLetter(const std::string& drive, const std::string& remote) {
  // Nothing is recorded once the stop has begun: the list would outlive it.
  if (stopping) return;
  vcl::TRegistry reg;
  if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, true, kRetryTrace)) return;
  std::string value;
  const bool readable = ReadLetterList(reg, value);
  Trace("Open Register used_latter=" + value);
  if (!readable) {
    Trace("device_latter " + drive + " not recorded: used_latter left as it is");
    return;
  }
  if (value.find(drive) != std::string::npos)
    Trace("device_latter is exist!");
  else
    reg.WriteString(kLetterValue, value + drive);
  WritePath(reg, drive, remote);
}

void TMainForm::RegDeleteLetter(const std::string& drive) {
  vcl::TRegistry reg;
  if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, false, kRetryTrace)) return;
  std::string value;
  const bool readable = ReadLetterList(reg, value);
  Trace("Open Register used_latter=" + value);
  const size_t at = value.find(drive);
  // A value that is not text is never overwritten, not even by an empty match.
  if (!readable || at == std::string::npos) {
    Trace("device_latter not find!");
    return;
  }
  value.erase(at, drive.size());
  reg.WriteString(kLetterValue, value);
  if (value.find(drive) == std::string::npos) WritePath(reg, drive, "");
}

void TMainForm::ClearStaleDrives() {
  std::vector<std::string> drives;
  PathTable paths;
  bool leftOver = false;
  {
    vcl::TRegistry reg;
    if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, false, kRetryTrace)) return;
    std::string value;
    const bool readable = ReadLetterList(reg, value);
    Trace("Open Register used_latter=" + value);
    if (!readable) return;
    paths = ReadPaths(reg);
    // One pass over the list: each letter once, in the order listed; a piece
    // that is no drive text is named nothing, so nothing is cancelled for it.
    bool seen[26] = {};
    size_t malformed = 0;
    for (size_t at = 0; at < value.size(); at += 2) {
      const char letter = value[at];
      const bool drive = at + 1 < value.size() && letter >= 'A' && letter <= 'Z' && value[at + 1] == ':';
      if (!drive) {
        if (++malformed <= kMaxTracedPieces)
          Trace("used_latter piece \"" + value.substr(at, 2) + "\" is not a drive: dropped");
        continue;
      }
      if (seen[letter - 'A']) {
        leftOver = true;
        continue;
      }
      seen[letter - 'A'] = true;
      drives.push_back(value.substr(at, 2));
    }
    if (malformed > kMaxTracedPieces)
      Trace(std::to_string(malformed - kMaxTracedPieces) + " more pieces of used_latter dropped");
    leftOver = leftOver || malformed != 0;
  }
  PathTable kept;
  std::string keptLetters;
  for (const std::string& drive : drives) {
    Trace("del_latter=" + drive);
    const std::string& ours = paths[drive[0] - 'A'];
    std::string remote;
    // A letter without a recorded path (a list of an older version) is
    // cancelled as it always was.
    if (!ours.empty() && platform::Os().WNetGetConnection(drive, remote) == sv::kNoError &&
        !drives::SameRemotePath(remote, ours)) {
      Trace("Drive " + drive + " now connects " + remote + ", not " + ours + ": forgotten, not cancelled");
    } else {
      // Without force: a program may still hold a file open on a drive that
      // the last run left behind. Such a drive stays on the list.
      const uint32_t rc = platform::Os().WNetCancelConnection2(drive, sv::kConnectUpdateProfile, false);
      if (rc == sv::kErrorOpenFiles || rc == sv::kErrorDeviceInUse) {
        Trace(rc == sv::kErrorOpenFiles ? "ERROR_OPEN_FILES" : "ERROR_DEVICE_IN_USE");
        left_behind[drive] = ours;
        kept[drive[0] - 'A'] = ours;
        keptLetters += drive;
        continue;
      }
    }
    RegDeleteLetter(drive);
  }
  // Repeats and malformed pieces are gone from the agent's view above; the
  // list keeps only the drives left behind, in one write rather than one per piece.
  if (!leftOver) return;
  vcl::TRegistry reg;
  if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, false, kRetryTrace)) return;
  reg.WriteString(kLetterValue, keptLetters);
  reg.WriteString(kPathValue, FormatPaths(kept));
}
