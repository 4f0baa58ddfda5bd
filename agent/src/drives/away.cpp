// Away from home and back: the drives are let go once the PC has left the home
// network, come back on their letters with the router, and follow the router
// when it moves to another address or hands out other credentials.
#include <string>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/reply.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

using platform::Os;

namespace {

bool IsDriveText(const std::string& d) { return d.size() == 2 && d[0] >= 'A' && d[0] <= 'Z' && d[1] == ':'; }

uint32_t LetterBit(const std::string& d) { return 1u << (d[0] - 'A'); }

// The host of a remote path "\\host\share".
std::string HostOf(const std::string& remote) {
  if (remote.compare(0, 2, "\\\\") != 0) return {};
  return remote.substr(2, remote.find('\\', 2) - 2);
}

std::string Credentials(const RouterInfo& info) { return FieldText(info.username) + '\n' + FieldText(info.password); }

}  // namespace

void TMainForm::CheckWhereabouts() {
  if (!home_network.Known() || stopping || HeardRecently() || InGrace()) return;
  // Silent for a minute since the last reply (or since the start).
  if (static_cast<int32_t>(Os().GetTickCount() - last_reply_tick) < 60000) return;
  if (!away) {
    if (OnHomeNetwork()) return;  // home, and the router silent: that is "router not found"
    away = true;
    Trace("Away from the home network " + home::ToText(home_network) + ": letting go of the drives");
  }
  LetGoOfDrives();
}

void TMainForm::LetGoOfDrives() {
  for (unsigned slot = 0; slot < kSlotCount && !stopping; ++slot) {
    const std::string drive = mapped_drive[slot];
    if (drive.empty()) continue;
    cur_drive = Edit3.Text = drive;
    if (ForgetIfNotOurs(slot, drive)) continue;
    // Not forced: a file left open on the drive is the user's to close.
    const uint32_t rc = Os().WNetCancelConnection2(drive, sv::kConnectUpdateProfile, false);
    if (rc == sv::kNoError || rc == sv::kErrorNotConnected) {
      home_letter[slot] = {last_device[slot].empty() ? usb_device[slot] : last_device[slot], drive};
      Trace("Away: drive " + drive + " let go");
      Os().NotifyDriveChange(drive, false);
      ForgetSlot(slot);
      continue;
    }
    const uint32_t bit = 1u << slot;
    if (open_files_told & bit) continue;
    open_files_told |= bit;
    Trace("Away: drive " + drive + " kept, the cancel answered " + std::to_string(rc));
    if (rc == sv::kErrorOpenFiles || rc == sv::kErrorDeviceInUse)
      TrayIconUpdate(sv::kNimModify, lang_text_17 + " (" + drive + ")", true);
  }
}

std::string TMainForm::PreferredLetter(unsigned slot) {
  if (slot >= kSlotCount) return {};
  const HomeLetter& had = home_letter[slot];
  if (!IsDriveText(had.drive) || had.share != usb_device[slot]) return {};
  uint32_t taken = Os().GetLogicalDrives() | Os().RememberedDrives();
  for (const std::string& d : mapped_drive)
    if (IsDriveText(d)) taken |= LetterBit(d);
  return (taken & LetterBit(had.drive)) ? std::string() : had.drive;
}

bool TMainForm::FollowRouter(unsigned slot) {
  // Only a record that a reply of this run brought can say the router moved.
  if (!heard_once || slot >= kSlotCount || mapped_drive[slot].empty() || mapped_path[slot].empty()) return false;
  const std::string routerAddress = FieldText(router_info.router_ipaddr);
  const std::string host = routerAddress.empty() ? Settings().default_router_ipaddr : routerAddress;
  const bool moved = !drives::SameRemotePath(HostOf(mapped_path[slot]), host);
  const bool newCredentials = !mapped_credentials[slot].empty() && mapped_credentials[slot] != Credentials(router_info);
  if (!moved && !newCredentials) return false;
  // Only toward a router heard just now on the home network.
  if (!HomeAllowsConnect()) return true;
  const std::string drive = mapped_drive[slot];
  const std::string share = usb_device[slot];
  const std::string path = "\\\\" + host + "\\" + share;
  cur_drive = Edit3.Text = drive;
  if (ForgetIfNotOurs(slot, drive)) return true;
  const uint32_t rc = Os().WNetCancelConnection2(drive, sv::kConnectUpdateProfile, false);
  if (rc != sv::kNoError && rc != sv::kErrorNotConnected) {
    // Tried again at the next tick; the old connection still works meanwhile.
    if (!(open_files_told & (1u << slot)))
      Trace("Drive " + drive + " stays on " + mapped_path[slot] + " for now: " + std::to_string(rc));
    open_files_told |= 1u << slot;
    return true;
  }
  open_files_told &= ~(1u << slot);
  Trace("Router moved: drive " + drive + " follows to " + path + (newCredentials ? " with new credentials" : ""));
  ForgetSlot(slot);
  usb_device[slot] = share;
  Edit1.Text = path;
  Edit3.Text = drive;
  ConnectShare(slot);
  return true;
}
