// Disconnecting a slot's drive, and the user's removal from the tray menu.
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {

constexpr uint32_t kRouterSettleMs = 2000;

struct CancelError {
  uint32_t code;
  const char* trace;
};

const CancelError kCancelErrors[] = {
    {sv::kErrorCannotOpenProfile, "ERROR_CANNOT_OPEN_PROFILE"},
    {sv::kErrorBadProfile, "ERROR_BAD_PROFILE"},
    {sv::kErrorExtendedError, "ERROR_EXTENDED_ERROR"},
    {sv::kErrorNotConnected, "ERROR_NOT_CONNECTED"},
    {sv::kErrorOpenFiles, "ERROR_OPEN_FILES"},
    {sv::kErrorDeviceInUse, "ERROR_DEVICE_IN_USE"},
};

}  // namespace

void TMainForm::DisconnectShare(unsigned slot) {
  // Forced: the router has already taken the share away or the user asked for
  // it, so open files on it are lost either way.
  const uint32_t rc = Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, true);

  // The notice goes out whatever the cancel answered.
  if (!cur_drive.empty()) {
    if (slot < kSlotCount && router_info.savely_removed[slot] == '0')
      TrayIconUpdate(sv::kNimModify, lang_text_5);
    else
      TrayIconUpdate(sv::kNimModify, lang_text_3 + " (" + cur_drive + ")");
  }

  if (rc == sv::kNoError) {
    Trace("Remove Device Success! " + cur_drive);
    Os().NotifyDriveChange(cur_drive, false);
    RegDeleteLetter(cur_drive);
    cur_drive.clear();
    if (slot < kSlotCount) {
      usb_device[slot].clear();
      last_device[slot].clear();
      mapped_drive[slot].clear();
      RemoveItem(slot)->Visible = false;
    }
    return;
  }
  for (const CancelError& e : kCancelErrors)
    if (e.code == rc) Trace(e.trace);
}

void TMainForm::ConfirmRemove(unsigned slot) {
  if (slot >= kSlotCount) return;
  const int answer = Os().MessageBox(Handle(), lang_text_6, "Tarnic Shelvar",
                                     sv::kMbOkCancel | sv::kMbIconWarning | sv::kMbTopmost);
  if (answer != sv::kIdOk) return;
  // Read after the answer: the timers kept running while the box was open.
  cur_drive = mapped_drive[slot];
  Edit3.Text = mapped_drive[slot];
  last_device[slot].clear();
  remove_index = static_cast<int32_t>(slot);
  remove_req = 1;
  ReceiveAck();
  // Gives the router time to let go of the share before the drive is cut.
  WaitPumping(kRouterSettleMs);
  router_info.savely_removed[slot] = '1';
  DisconnectShare(slot);
}
