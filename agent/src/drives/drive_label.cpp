// The name Explorer shows for a connected share: the _LabelFromReg value of
// the share's key under Explorer's MountPoints2.
#include <algorithm>
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

namespace {

const char kMountPoints[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";
const char kLabelValue[] = "_LabelFromReg";
constexpr int kMaxWrites = 3;
constexpr uint32_t kSettleMs = 500;

std::string ReadLabel(const vcl::TRegistry& reg) {
  std::string value;
  uint32_t type = sv::kRegNone;
  // A value of another type reads as empty, so the label below replaces it.
  if (reg.ReadText(kLabelValue, value, &type) == vcl::TRegistry::Read::WrongType)
    Trace(std::string(kLabelValue) + " is " + drives::RegTypeName(type) + ", not text");
  return value;
}

}  // namespace

void TMainForm::SetDriveLabel(const std::string& label) {
  // Explorer names the key after the remote path with its backslashes made '#'.
  std::string keyName = Edit1.Text;
  std::replace(keyName.begin(), keyName.end(), '\\', '#');
  vcl::TRegistry reg;
  // The key is Explorer's: it is never created here, only waited for.
  if (!drives::OpenKeyWithRetries(*this, reg, kMountPoints + keyName, false, "try_regopen=")) return;
  Trace("First Check Register=" + ReadLabel(reg));
  for (int writes = 0;;) {
    if (ReadLabel(reg) == label) break;
    if (writes >= kMaxWrites) break;
    ++writes;
    reg.WriteString(kLabelValue, label);
    WaitPumping(kSettleMs);
    Trace("Write Check Register=" + ReadLabel(reg) + ",try_count=" + std::to_string(writes));
  }
}
