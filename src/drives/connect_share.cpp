// Connecting a listed share to the highest free drive letter.
#include <array>
#include <string>

#include "app/code_text.h"
#include "app/main_form.h"
#include "app/trace.h"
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

// The letters the slots hold. A drive cancelled outside the agent keeps its
// slot's letter until the next poll notices: handing that letter to another
// share would leave two slots naming one drive, and the first slot's
// disconnect would then cancel the other share's connection.
uint32_t HeldLetters(const std::array<std::string, kSlotCount>& mapped) {
  uint32_t held = 0;
  for (const std::string& drive : mapped)
    if (drive.size() == 2 && drive[0] >= 'A' && drive[0] <= 'Z' && drive[1] == ':') held |= 1u << (drive[0] - 'A');
  return held;
}

}  // namespace

void TMainForm::ConnectShare(unsigned slot) {
  if (slot >= kSlotCount || stopping) return;
  // A letter the profile remembers for another connection is refused with
  // ERROR_DEVICE_ALREADY_REMEMBERED: it counts as taken, and so does one that
  // was refused so although the profile's list did not show it.
  if (Edit3.Text.empty()) {
    const uint32_t taken = Os().GetLogicalDrives() | Os().RememberedDrives() | HeldLetters(mapped_drive);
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
                                              FieldText(router_info.password), FieldText(router_info.username),
                                              sv::kConnectUpdateProfile | sv::kConnectPrompt);
  if (stopping) {
    // The stop came while the connect ran: the drive must not outlive it.
    if (rc == sv::kNoError) Os().WNetCancelConnection2(Edit3.Text, sv::kConnectUpdateProfile, true);
    return;
  }
  NoteConnectResult(slot, Edit1.Text, rc);
  if (rc == sv::kErrorDeviceAlreadyRemembered && Edit3.Text.size() == 2 && Edit3.Text[0] >= 'A' &&
      Edit3.Text[0] <= 'Z')
    refused_letters_ |= 1u << (Edit3.Text[0] - 'A');

  if (rc == sv::kNoError) {
    refused_letters_ = 0;
    cur_drive = Edit3.Text;
    Trace("Add New Device Success!" + cur_drive);
    mapped_drive[slot] = cur_drive;
    mapped_path[slot] = Edit1.Text.substr(0, kNameWidth);
    mapped_credentials[slot] = FieldText(router_info.username) + '\n' + FieldText(router_info.password);
    RegAddLetter(cur_drive, mapped_path[slot]);
    SetDriveLabel(DriveLabel(usb_device[slot], router_info));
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
    if (rc == sv::kErrorBadDevType) {
      // Name the letter just tried, not whatever an earlier operation left
      // here: the notice and the registry list of the cancel below use it.
      cur_drive = Edit3.Text;
      DisconnectShare(slot);
    }
  }
  WaitPumping(kAfterConnectMs);
}
