// The poll and reconcile cycle: keeps the PC's drives in step with the share
// list that the router last reported.
#include <string>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {

constexpr uint32_t kBetweenDisconnectsMs = 1000;

bool DriveExists(uint32_t mask, const std::string& drive) {
  for (int bit = 0; bit < 32; ++bit)
    if ((mask & (1u << bit)) && drive == std::string(1, static_cast<char>('A' + bit)) + ":") return true;
  return false;
}

}  // namespace

namespace {
}  // namespace

// What the replies may change that the drives follow: each slot's router, its
// credentials and the listed name (empty again once a slot has been let go or
// removed).
std::string TMainForm::ListedRecord() {
  std::string record;
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    const RouterInfo& info = SlotRecord(slot);
    record += FieldText(info.router_ipaddr) + '\n' + FieldText(info.username) + '\n' + FieldText(info.password) +
              '\n' + ShareNameAsUsed(usb_device[slot]) + '\n';
  }
  return record;
}

void TMainForm::Timer1Timer() {
  RetryTrayIcon();
  remove_req = 0;
  const std::string listedBefore = ListedRecord();
  ReceiveAck();
  if (stopping) return;
  DropSilentSources();
  if (stopping) return;
  CheckWhereabouts();
  if (stopping) return;
  // The drives follow a changed list at once rather than at the next reconcile tick.
#if SHELVAR_BENCH_TICK_RECONCILE
  const bool listChanged = false && listedBefore.empty();
#else
  const bool listChanged = ack_received && ListedRecord() != listedBefore;
#endif
  // The failures of a share belong to it: a stick pulled out and plugged in
  // again starts afresh.
  for (unsigned slot = 0; slot < kSlotCount; ++slot)
    if (usb_device[slot].empty()) share_trouble[slot] = drives::ShareTrouble{};

  bool anyListed = false;
  for (const std::string& name : usb_device)
    if (!name.empty()) anyListed = true;
  if (!anyListed) {
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (mapped_drive[slot].empty()) continue;
      DisconnectSlot(slot);
      WaitPumping(kBetweenDisconnectsMs);
      if (stopping) return;
    }
  }

  // A drive cut outside the agent (by the user or the system) is forgotten
  // quietly, so the share is connected afresh while the router lists it.
  // One read of the mask serves every slot: each read is a trip through the
  // system's drive table, and nothing runs between the slots to change it.
  bool anyMapped = false;
  for (const std::string& drive : mapped_drive)
    if (!drive.empty()) anyMapped = true;
  if (anyMapped) {
    const uint32_t present = Os().GetLogicalDrives();
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (mapped_drive[slot].empty()) continue;
      if (!DriveExists(present, mapped_drive[slot])) mapped_drive[slot].clear();
    }
  }
  if (listChanged) Timer5Timer();
  RefreshTrayTip();
}

void TMainForm::Timer5Timer() {
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    if (!usb_device[slot].empty()) {
      // The reply was checked with this same cut, so the name that reaches
      // the path below is the one the check passed.
      usb_device[slot] = ShareNameAsUsed(usb_device[slot]);

      // The router moved or changed its credentials: the drive follows there.
      if (last_device[slot] == usb_device[slot] && FollowRouter(slot)) {
        if (stopping) return;
        continue;
      }
      if (!last_device[slot].empty() && last_device[slot] != usb_device[slot]) {
        const std::string oldDrive = mapped_drive[slot];
        DisconnectSlot(slot);
        Trace("disk chage, remove disk " + oldDrive);
      }

      if (mapped_drive[slot].empty() && !usb_device[slot].empty()) {
        const std::string routerAddress = FieldText(SlotRecord(slot).router_ipaddr);
        const std::string host = routerAddress.empty() ? Settings().default_router_ipaddr : routerAddress;
        Edit1.Text = "\\\\" + host + "\\" + usb_device[slot];
        Edit3.Text = PreferredLetter(slot);
        // A share that keeps failing costs a connect attempt (and the second
        // of waiting after it) only as often as its back-off allows.
        if (!TakeOverLeftBehind(slot, Edit1.Text) && ConnectDue(slot, Edit1.Text) && HomeAllowsConnect(slot))
          ConnectShare(slot);
      }
    } else {
      share_trouble[slot] = drives::ShareTrouble{};
      if (!mapped_drive[slot].empty()) DisconnectSlot(slot);
    }
    // A log-off that came in during a wait has stopped the agent under us.
    if (stopping) return;
  }

  RefreshTrayTip();
  // An uninstall deletes the executable while the agent runs: stop with it.
  if (!Os().FileExists(Os().GetModuleFileName())) BeginStop();
}
