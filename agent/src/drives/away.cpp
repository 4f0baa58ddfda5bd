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

// An adapter list that shows some network: one address that is not 0.0.0.0.
bool AnyAddress(const std::vector<platform::Adapter>& adapters) {
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses)
      if (platform::ParseIPv4(entry.address).value_or(0) != 0) return true;
  return false;
}

}  // namespace

void TMainForm::CheckWhereabouts() {
  if (stranger.heard && !StrangerAnswers()) ForgetStranger();
  const bool changeNotified = network_changed;
  network_changed = false;
  if (!home_network.Known() || stopping || HeardRecently() || InGrace()) {
    away_looks = 0;
    return;
  }
  // Silent for a minute since the last reply (or since the start).
  if (static_cast<int32_t>(Os().GetTickCount() - last_reply_tick) < 60000) {
    away_looks = 0;
    return;
  }
  if (!away) {
    if (OnHomeNetwork()) {
      away_looks = 0;
      return;  // home, and the router silent: that is "router not found"
    }
    // One look can be a glitch: an adapter listing that failed, or came back
    // empty while a driver resets. Two in a row agree; so do a change the
    // system announced and a poll that shows another network.
    ++away_looks;
    if (away_looks < 2 && !(changeNotified && AnyAddress(cycle_adapters))) return;
    away_looks = 0;
    away = true;
    Trace("Away from the home network " + home::ToText(home_network) + ": letting go of the drives");
  }
  LetGoOfDrives();
}

void TMainForm::LetGoOfDrives(const std::string& source) {
  for (unsigned slot = 0; slot < kSlotCount && !stopping; ++slot) {
    const std::string drive = mapped_drive[slot];
    if (drive.empty() || (!source.empty() && slot_source[slot] != source)) continue;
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
  // A letter Windows refused is no better for being the one the share had.
  uint32_t taken = Os().GetLogicalDrives() | Os().RememberedDrives() | refused_letters_;
  for (const std::string& d : mapped_drive)
    if (IsDriveText(d)) taken |= LetterBit(d);
  return (taken & LetterBit(had.drive)) ? std::string() : had.drive;
}

bool TMainForm::FollowRouter(unsigned slot) {
  // Only a record that a reply of this run brought can say the router moved.
  if (!heard_once || slot >= kSlotCount || mapped_drive[slot].empty() || mapped_path[slot].empty()) return false;
  const RouterInfo& record = SlotRecord(slot);
  const std::string routerAddress = FieldText(record.router_ipaddr);
  const std::string host = routerAddress.empty() ? Settings().default_router_ipaddr : routerAddress;
  const bool moved = !drives::SameRemotePath(HostOf(mapped_path[slot]), host);
  const bool newCredentials = !mapped_credentials[slot].empty() && mapped_credentials[slot] != Credentials(record);
  if (!moved && !newCredentials) return false;
  // Only toward a router heard just now on the home network.
  if (!HomeAllowsConnect(slot)) return true;
  const std::string drive = mapped_drive[slot];
  const std::string share = usb_device[slot];
  const std::string path = "\\\\" + host + "\\" + share;
  // A new path or password that keeps failing is tried only as often as its
  // back-off allows; the drive works on the old one meanwhile.
  if (!ConnectDue(slot, path)) return true;
  cur_drive = Edit3.Text = drive;
  if (ForgetIfNotOurs(slot, drive)) return true;
  // Not forced: a file open on the drive keeps it where it is.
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
  const std::string oldPath = mapped_path[slot];
  const std::string oldCredentials = mapped_credentials[slot];
  const std::string oldShare = last_device[slot];
  mapped_drive[slot].clear();
  Edit1.Text = path;
  Edit3.Text = drive;
  ConnectShare(slot);
  if (!mapped_drive[slot].empty() || stopping) return true;
  RestoreDrive(slot, drive, oldPath, oldCredentials, oldShare);
  return true;
}

// The new path did not connect: the drive goes back to what worked, on its
// letter, until the retry of the new one succeeds.
void TMainForm::RestoreDrive(unsigned slot, const std::string& drive, const std::string& path,
                             const std::string& credentials, const std::string& share) {
  const size_t cut = credentials.find('\n');
  const std::string user = credentials.substr(0, cut);
  const std::string password = cut == std::string::npos ? std::string() : credentials.substr(cut + 1);
  const uint32_t rc = Os().WNetAddConnection2(drive, path, password, user,
                                              sv::kConnectUpdateProfile | sv::kConnectPrompt);
  if (rc == sv::kNoError) {
    mapped_drive[slot] = drive;
    mapped_path[slot] = path;
    mapped_credentials[slot] = credentials;
    last_device[slot] = share;
    RemoveItem(slot)->Visible = true;
    Trace("Drive " + drive + " back on " + path + " until the new path connects");
    return;
  }
  Trace("Drive " + drive + " not back on " + path + ": " + std::to_string(rc));
  cur_drive = drive;
  ForgetSlot(slot);
  usb_device[slot] = share;
}
