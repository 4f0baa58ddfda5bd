// The registry list of the drive letters this agent has connected, so that a
// later run can cancel the connections that a crash left behind.
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

namespace {

const char kAgentKey[] = "\\Software\\Tarnic\\Shelvar";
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

}  // namespace

void TMainForm::RegAddLetter(const std::string& drive) {
  vcl::TRegistry reg;
  if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, true, kRetryTrace)) return;
  std::string value;
  const bool readable = ReadLetterList(reg, value);
  Trace("Open Register used_latter=" + value);
  if (!readable) {
    Trace("device_latter " + drive + " not recorded: used_latter left as it is");
    return;
  }
  if (value.find(drive) != std::string::npos) {
    Trace("device_latter is exist!");
    return;
  }
  reg.WriteString(kLetterValue, value + drive);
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
}

void TMainForm::ClearStaleDrives() {
  vcl::TRegistry reg;
  if (!drives::OpenKeyWithRetries(*this, reg, kAgentKey, false, kRetryTrace)) return;
  std::string value;
  ReadLetterList(reg, value);
  Trace("Open Register used_latter=" + value);
  // The walk runs over this copy, so the deletions below do not disturb it.
  // A list longer than any the agent writes is walked whole: every piece left
  // out would stay connected and recorded for good.
  const std::string stale = value;
  for (size_t at = 0; at < stale.size(); at += 2) {
    const std::string piece = stale.substr(at, 2);
    Trace("del_latter=" + piece);
    platform::Os().WNetCancelConnection2(piece, sv::kConnectUpdateProfile, true);
    RegDeleteLetter(piece);
  }
}
