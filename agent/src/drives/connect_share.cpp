// Connecting a listed share to the highest free drive letter.
#include <array>
#include <string>

#include "app/code_text.h"
#include "app/main_form.h"
#include "app/trace.h"
#include "drives/registry_access.h"
#include "platform/codes.h"

using platform::Os;

namespace {

// The connect call takes the local and remote names from 100-character buffers.
constexpr size_t kNameWidth = 99;
constexpr uint32_t kAfterConnectMs = 1000;

const CodeRow<const char*> kConnectErrors[] = {
    {sv::kErrorAccessDenied, "The caller does not have access to the network resource."},
    {sv::kErrorAlreadyAssigned,
     "The local device specified by the lpLocalName member is already connected to a network resource."},
    {sv::kErrorBadDevType, "The type of local device and the type of network resource do not match."},
    {sv::kErrorBadDevice, "The value specified by lpLocalName is invalid."},
    {sv::kErrorBadNetName,
     "The value specified by the lpRemoteName member is not acceptable to any network resource provider, "
     "either because the resource name is invalid, or because the named resource cannot be located."},
    {sv::kErrorBadProfile, "The user profile is in an incorrect format."},
    {sv::kErrorBadProvider, "The value specified by the lpProvider member does not match any provider."},
    {sv::kErrorBusy, "The router or provider is busy, possibly initializing. The caller should retry."},
    {sv::kErrorCancelled,
     "The attempt to make the connection was canceled by the user through a dialog box from one of the "
     "network resource providers, or by a called resource."},
    {sv::kErrorCannotOpenProfile,
     "The system is unable to open the user profile to process persistent connections."},
    {sv::kErrorDeviceAlreadyRemembered,
     "An entry for the device specified by lpLocalName is already in the user profile."},
    {sv::kErrorExtendedError,
     "A network-specific error occurred. Call the WNetGetLastError function to obtain a description of the "
     "error."},
    {sv::kErrorInvalidPassword, "The specified password is invalid and the CONNECT_INTERACTIVE flag is not set."},
    {sv::kErrorNoNetOrBadPath,
     "The operation cannot be performed because a network component is not started or because a specified "
     "name cannot be used."},
    {sv::kErrorNoNetwork, "The network is unavailable."},
};

// The highest free letter from Z down to B; A is left to the floppy drive.
std::string FreeDriveText(uint32_t mask) {
  for (char letter = 'Z'; letter >= 'B'; --letter)
    if ((mask & (1u << (letter - 'A'))) == 0) return std::string(1, letter) + ":";
  return "";
}

uint32_t LetterBit(const std::string& drive) {
  return drive.size() == 2 && drive[0] >= 'A' && drive[0] <= 'Z' && drive[1] == ':' ? 1u << (drive[0] - 'A') : 0;
}

// The letters the slots hold. A drive cancelled outside the agent keeps its
// slot's letter until the next poll notices: handing that letter to another
// share would leave two slots naming one drive, and the first slot's
// disconnect would then cancel the other share's connection.
uint32_t HeldLetters(const std::array<std::string, kSlotCount>& mapped) {
  uint32_t held = 0;
  for (const std::string& drive : mapped) held |= LetterBit(drive);
  return held;
}

}  // namespace

bool TMainForm::TakeOverLeftBehind(unsigned slot, const std::string& remote) {
  for (auto it = left_behind.begin(); it != left_behind.end();) {
    const std::string drive = it->first;
    const std::string recorded = it->second;
    std::string now;
    if (Os().WNetGetConnection(drive, now) != sv::kNoError) {
      // Gone since: nothing left to take over.
      it = left_behind.erase(it);
      continue;
    }
    if (!drives::SameRemotePath(now, remote) || (!recorded.empty() && !drives::SameRemotePath(recorded, remote)) ||
        (HeldLetters(mapped_drive) & LetterBit(drive))) {
      ++it;
      continue;
    }
    left_behind.erase(it);
    Trace("Drive " + drive + " connects " + remote + " already: taken over");
    cur_drive = drive;
    mapped_drive[slot] = drive;
    mapped_path[slot] = remote.substr(0, kNameWidth);
    last_device[slot] = usb_device[slot];
    // A list of an older version had no path for it.
    if (recorded.empty()) RegAddLetter(drive, mapped_path[slot]);
    vcl::TMenuItem* item = RemoveItem(slot);
    item->Caption = lang_text_2 + " " + drive;
    item->Visible = true;
    return true;
  }
  return false;
}

// After ERROR_BAD_DEV_TYPE: a provider may have made the letter half-way. It
// is cancelled only when it connects the path just tried, or when it names no
// path but came into being during the add; a letter that connects anything
// else is not the agent's.
void TMainForm::CancelHalfMade(unsigned slot, uint32_t presentBefore) {
  const uint32_t bit = LetterBit(Edit3.Text);
  std::string now;
  const bool named = Os().WNetGetConnection(Edit3.Text, now) == sv::kNoError;
  const bool ours = named ? drives::SameRemotePath(now, Edit1.Text.substr(0, kNameWidth))
                          : (Os().GetLogicalDrives() & bit) != 0 && (presentBefore & bit) == 0;
  if (!ours) {
    Trace("Drive " + Edit3.Text + " not cancelled: it is not the connection just tried");
    return;
  }
  // Name the letter just tried, not whatever an earlier operation left here:
  // the notice and the registry list of the cancel use it.
  cur_drive = Edit3.Text;
  DisconnectShare(slot);
}

void TMainForm::ConnectShare(unsigned slot) {
  if (slot >= kSlotCount || stopping) return;
  // The letters that existed before the add; all of them when the letter came from the caller.
  uint32_t present = ~0u;
  // A letter the profile remembers for another connection is refused with
  // ERROR_DEVICE_ALREADY_REMEMBERED: it counts as taken, and so does one that
  // was refused so although the profile's list did not show it.
  if (Edit3.Text.empty()) {
    present = Os().GetLogicalDrives();
    const uint32_t taken = present | Os().RememberedDrives() | HeldLetters(mapped_drive);
    // Once every free letter has been refused, the refusals start over.
    if (FreeDriveText(taken | refused_letters_).empty()) refused_letters_ = 0;
    Edit3.Text = FreeDriveText(taken | refused_letters_);
  }
  if (Edit3.Text.empty()) {
    Trace("There are not more device latter!");
    return;
  }

  // Always the record's texts, empty ones too: a missing user name or
  // password would let the system offer the logged-on user's own credentials
  // to whatever host the record names. An empty user name and password make
  // an anonymous connection, which a router's guest mapping accepts.
  const uint32_t rc = Os().WNetAddConnection2(Edit3.Text.substr(0, kNameWidth), Edit1.Text.substr(0, kNameWidth),
                                              FieldText(SlotRecord(slot).password), FieldText(SlotRecord(slot).username),
                                              sv::kConnectUpdateProfile | sv::kConnectPrompt);
  if (stopping) {
    // The stop came while the connect ran: the drive must not outlive it.
    // Nothing can be open on it yet, so no force is needed.
    if (rc == sv::kNoError) Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, false);
    return;
  }
  NoteConnectResult(slot, Edit1.Text, rc);
  // A letter connected or remembered for something else is out of the choice
  // until every free letter has been refused.
  if (rc == sv::kErrorDeviceAlreadyRemembered || rc == sv::kErrorAlreadyAssigned)
    refused_letters_ |= LetterBit(Edit3.Text);

  if (rc == sv::kNoError) {
    refused_letters_ = 0;
    cur_drive = Edit3.Text;
    Trace("Add New Device Success!" + cur_drive);
    mapped_drive[slot] = cur_drive;
    mapped_path[slot] = Edit1.Text.substr(0, kNameWidth);
    mapped_credentials[slot] = FieldText(SlotRecord(slot).username) + '\n' + FieldText(SlotRecord(slot).password);
    RegAddLetter(cur_drive, mapped_path[slot]);
    SetDriveLabel(DriveLabel(usb_device[slot], SlotRecord(slot)));
    // The registry waits let a log-off in; its stop has disconnected the slot.
    if (stopping) return;
    last_device[slot] = usb_device[slot];
    // Open Explorer windows show the drive, with its label, at once.
    Os().NotifyDriveChange(cur_drive, true);
    pending_balloon_drive = cur_drive;  // a click on the balloon opens it
    TrayIconUpdate(sv::kNimModify, lang_text_1 + " (" + cur_drive + ")");
    vcl::TMenuItem* item = RemoveItem(slot);
    item->Caption = lang_text_2 + " " + cur_drive;
    item->Visible = true;
  } else {
    if (rc == sv::kErrorInvalidPassword) CheckBox1.Checked = true;
    if (const CodeRow<const char*>* e = FindCode(kConnectErrors, rc)) Trace(e->value);
    if (rc == sv::kErrorBadDevType) CancelHalfMade(slot, present);
  }
  WaitPumping(kAfterConnectMs);
}
