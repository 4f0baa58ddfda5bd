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

bool TMainForm::ForgetIfNotOurs(unsigned slot, const std::string& drive) {
  if (slot >= kSlotCount || mapped_path[slot].empty() || drive.empty() || drive != mapped_drive[slot]) return false;
  std::string remote;
  // A letter that connects nothing any more is cancelled as before: the
  // cancel finds nothing to break.
  if (Os().WNetGetConnection(drive, remote) != sv::kNoError || drives::SameRemotePath(remote, mapped_path[slot]))
    return false;
  Trace("Drive " + drive + " now connects " + remote + ", not " + mapped_path[slot] + ": forgotten, not cancelled");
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
  if (ForgetIfNotOurs(slot, Edit3.Text)) return;
  // Forced only when the trusted router that listed the share has taken it
  // away: open files on it are lost either way. On anybody else's word, and
  // at a stop, a document open on the drive keeps its unsaved work.
  AfterCancel(slot, Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, MayForceCancel(slot)));
}

// The notice, the list and the slot follow the cancel's answer: a drive that
// is still there is never announced as removed.
void TMainForm::AfterCancel(unsigned slot, uint32_t rc) {
  if (rc == sv::kNoError) {
    const Source* source = SlotSource(slot);
    // A box's farewell has told the user why its drives go.
    if (!cur_drive.empty() && !(source && source->gone)) {
      if (slot < kSlotCount && SafelyRemovedFlag(slot) == '0')
        TrayIconUpdate(sv::kNimModify, lang_text_5);
      else
        TrayIconUpdate(sv::kNimModify, lang_text_3 + " (" + cur_drive + ")");
    }
    Trace("Remove Device Success! " + cur_drive);
    if (!cur_drive.empty()) Os().NotifyDriveChange(cur_drive, false);
    ForgetSlot(slot);
    return;
  }
  // A cancel that keeps failing is traced once; at the stop, the drive left
  // connected is always named.
  if (slot < kSlotCount && !stopping) {
    if (cancel_failure_[slot] == rc) return;
    cancel_failure_[slot] = rc;
  }
  if (const CodeRow<const char*>* e = FindCode(kCancelErrors, rc)) Trace(e->value);
}

void TMainForm::ConfirmRemove(unsigned slot) {
  if (slot >= kSlotCount) return;
  // What the user picked, read at the click. The timers keep running while
  // each box is open: the slot may meanwhile hold another stick (even on the
  // same letter) or have been removed by a second pick from the menu.
  const std::string drive = mapped_drive[slot];
  const std::string remote = mapped_path[slot];
  const std::string share = last_device[slot];
  auto stillPicked = [&] {
    if (mapped_drive[slot] == drive && mapped_path[slot] == remote && last_device[slot] == share) return true;
    Trace("Drive " + drive + " (" + remote + ") changed while the question was up: not removed");
    return false;
  };
  const uint32_t boxFlags = sv::kMbOkCancel | sv::kMbIconWarning | sv::kMbTopmost;
  if (Os().MessageBox(Handle(), lang_text_6, "Tarnic Shelvar", boxFlags) != sv::kIdOk || stopping) return;
  if (!stillPicked()) return;
  cur_drive = Edit3.Text = drive;
  if (ForgetIfNotOurs(slot, drive)) return;

  // The PC lets go first, while the router still serves the stick: a cancel
  // that open files refuse loses nothing.
  uint32_t rc = Os().WNetCancelConnection2(drive, sv::kConnectUpdateProfile, false);
  if (rc == sv::kErrorOpenFiles || rc == sv::kErrorDeviceInUse) {
    Trace(rc == sv::kErrorOpenFiles ? "ERROR_OPEN_FILES" : "ERROR_DEVICE_IN_USE");
    if (Os().MessageBox(Handle(), lang_text_7, "Tarnic Shelvar", boxFlags) != sv::kIdOk || stopping) return;
    if (!stillPicked()) return;
    cur_drive = Edit3.Text = drive;
    // The user may have mapped the letter to something else meanwhile.
    if (ForgetIfNotOurs(slot, drive)) return;
    rc = Os().WNetCancelConnection2(drive, sv::kConnectUpdateProfile, true);
  }
  // Not connected: nothing holds the stick on this side, so the router may
  // still be told.
  const bool letGo = rc == sv::kNoError || rc == sv::kErrorNotConnected;
  if (!letGo) {
    AfterCancel(slot, rc);
    return;
  }
  if (rc == sv::kErrorNotConnected) Trace("ERROR_NOT_CONNECTED");
  // Only the trusted router that listed the share, on its own network, hears
  // of the removal: a router of the same kind elsewhere would eject its own
  // stick in that slot. Asked before the slot is emptied.
  const std::string refusal = RemovalRefusal(slot);
  // Nobody else may cancel the drive again while the router is told.
  mapped_drive[slot].clear();
  last_device[slot].clear();
  if (refusal.empty()) {
    remove_index = static_cast<int32_t>(slot);
    remove_req = 1;
    ReceiveAck();
    // Gives the router time to let go of the share before the slot is emptied.
    WaitPumping(kRouterSettleMs);
  } else {
    Trace("Removal of " + drive + " not told to the router: " + refusal);
  }
  // A stop that came in during the wait has disconnected the other slots
  // through cur_drive.
  cur_drive = drive;
  SafelyRemovedFlag(slot) = '1';
  if (rc == sv::kNoError) {
    AfterCancel(slot, rc);
  } else {
    ForgetSlot(slot);
  }
}
