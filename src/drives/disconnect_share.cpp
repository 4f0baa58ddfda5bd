// Disconnecting a slot's drive, and the user's removal from the tray menu.
#include <string>

#include "app/code_text.h"
#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

using platform::Os;

namespace {

constexpr uint32_t kRouterSettleMs = 2000;

const CodeRow<const char*> kCancelErrors[] = {
    {sv::kErrorCannotOpenProfile, "ERROR_CANNOT_OPEN_PROFILE"},
    {sv::kErrorBadProfile, "ERROR_BAD_PROFILE"},
    {sv::kErrorExtendedError, "ERROR_EXTENDED_ERROR"},
    {sv::kErrorNotConnected, "ERROR_NOT_CONNECTED"},
    {sv::kErrorOpenFiles, "ERROR_OPEN_FILES"},
    {sv::kErrorDeviceInUse, "ERROR_DEVICE_IN_USE"},
};

}  // namespace

bool TMainForm::ForgetIfNotOurs(unsigned slot) {
  if (slot >= kSlotCount || mapped_path[slot].empty() || Edit3.Text.empty() || Edit3.Text != mapped_drive[slot])
    return false;
  std::string remote;
  // A letter that connects nothing any more is cancelled as before: the
  // cancel finds nothing to break.
  if (Os().WNetGetConnection(Edit3.Text, remote) != sv::kNoError || drives::SameRemotePath(remote, mapped_path[slot]))
    return false;
  Trace("Drive " + Edit3.Text + " now connects " + remote + ", not " + mapped_path[slot] +
        ": forgotten, not cancelled");
  ForgetSlot(slot);
  return true;
}

void TMainForm::ForgetSlot(unsigned slot) {
  if (!cur_drive.empty()) RegDeleteLetter(cur_drive);
  cur_drive.clear();
  if (slot >= kSlotCount) return;
  usb_device[slot].clear();
  last_device[slot].clear();
  mapped_drive[slot].clear();
  mapped_path[slot].clear();
  mapped_credentials[slot].clear();
  cancel_failure_[slot] = 0;
  RemoveItem(slot)->Visible = false;
}

void TMainForm::DisconnectSlot(unsigned slot) {
  cur_drive = mapped_drive[slot];
  Edit3.Text = mapped_drive[slot];
  DisconnectShare(slot);
}

void TMainForm::DisconnectShare(unsigned slot) {
  if (ForgetIfNotOurs(slot)) return;
  // Forced: the router has already taken the share away, so open files on it
  // are lost either way.
  AfterCancel(slot, Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, true));
}

// The notice, the list and the slot follow the cancel's answer: a drive that
// is still there is never announced as removed.
void TMainForm::AfterCancel(unsigned slot, uint32_t rc) {
  if (rc == sv::kNoError) {
    if (!cur_drive.empty()) {
      if (slot < kSlotCount && router_info.savely_removed[slot] == '0')
        TrayIconUpdate(sv::kNimModify, lang_text_5);
      else
        TrayIconUpdate(sv::kNimModify, lang_text_3 + " (" + cur_drive + ")");
    }
    Trace("Remove Device Success! " + cur_drive);
    if (!cur_drive.empty()) Os().NotifyDriveChange(cur_drive, false);
    ForgetSlot(slot);
    return;
  }
  if (slot < kSlotCount) {
    if (cancel_failure_[slot] == rc) return;
    cancel_failure_[slot] = rc;
  }
  if (const CodeRow<const char*>* e = FindCode(kCancelErrors, rc)) Trace(e->value);
}

void TMainForm::ConfirmRemove(unsigned slot) {
  if (slot >= kSlotCount) return;
  const uint32_t boxFlags = sv::kMbOkCancel | sv::kMbIconWarning | sv::kMbTopmost;
  if (Os().MessageBox(Handle(), lang_text_6, "Tarnic Shelvar", boxFlags) != sv::kIdOk || stopping) return;
  // Read after the answer: the timers kept running while the box was open.
  const std::string drive = mapped_drive[slot];
  cur_drive = Edit3.Text = drive;
  if (ForgetIfNotOurs(slot)) return;

  // The PC lets go first, while the router still serves the stick: a cancel
  // that open files refuse loses nothing.
  uint32_t rc = Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, false);
  if (rc == sv::kErrorOpenFiles || rc == sv::kErrorDeviceInUse) {
    Trace(rc == sv::kErrorOpenFiles ? "ERROR_OPEN_FILES" : "ERROR_DEVICE_IN_USE");
    if (Os().MessageBox(Handle(), lang_text_7, "Tarnic Shelvar", boxFlags) != sv::kIdOk || stopping) return;
    // The slot may have changed while the second box was open.
    if (mapped_drive[slot] != drive) return;
    cur_drive = Edit3.Text = drive;
    rc = Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, true);
  }
  // Not connected: nothing holds the stick on this side, so the router may
  // still be told.
  const bool letGo = rc == sv::kNoError || rc == sv::kErrorNotConnected;
  if (!letGo) {
    AfterCancel(slot, rc);
    return;
  }
  if (rc == sv::kErrorNotConnected) Trace("ERROR_NOT_CONNECTED");
  // Nobody else may cancel the drive again while the router is told.
  mapped_drive[slot].clear();
  last_device[slot].clear();
  remove_index = static_cast<int32_t>(slot);
  remove_req = 1;
  ReceiveAck();
  // Gives the router time to let go of the share before the slot is emptied.
  WaitPumping(kRouterSettleMs);
  // A stop that came in during the wait has disconnected the other slots
  // through cur_drive.
  cur_drive = drive;
  router_info.savely_removed[slot] = '1';
  if (rc == sv::kNoError) {
    AfterCancel(slot, rc);
  } else {
    ForgetSlot(slot);
  }
}
