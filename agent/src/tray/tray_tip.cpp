// What the tray icon says when the user points at it, and what its clicks open.
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "protocol/router_info.h"
#include "platform/codes.h"

using platform::Os;

namespace {
const char kTipTitle[] = "Tarnic Shelvar";
constexpr size_t kTipWidth = 127;
// "This PC": every drive letter in one window.
const char kComputerFolder[] = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
}  // namespace

std::string TMainForm::TrayTip() {
  std::string state;
  if (StrangerAnswers()) {
    state = lang_text_18 + " " + RouterName(stranger.record);
  } else if (away) {
    state = lang_text_14;
  } else if (!HeardRecently()) {
    state = lang_text_13;
  } else {
    state = RouterName(router_info);
    std::string sep = ": ";
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (mapped_drive[slot].empty()) continue;
      state += sep + mapped_drive[slot] + " " + Printable(last_device[slot]);
      sep = ", ";
    }
  }
  const std::string tip = state.empty() ? kTipTitle : std::string(kTipTitle) + "\n" + state;
  return tip.substr(0, kTipWidth);
}

// Only the tip: a notice on show stays as it is.
void TMainForm::RefreshTrayTip() {
  if (!tray_icon || stopping) return;
  const std::string tip = TrayTip();
  if (tip != shown_tip) {
    platform::NotifyIconData nid;
    nid.hwnd = Handle();
    nid.uID = sv::kTrayIconId;
    nid.uFlags = sv::kNifTip;
    nid.szTip = tip;
    if (Os().ShellNotifyIcon(sv::kNimModify, nid)) shown_tip = tip;
  }
  NoteTipShown(tip);
}

// What the user reads when pointing at the icon, for the trace: each change
// from the start's "looking for the router" on.
void TMainForm::NoteTipShown(const std::string& tip) {
  if (tip == traced_tip) return;
  traced_tip = tip;
  std::string line = tip;
  for (char& c : line)
    if (c == '\n') c = '|';
  Trace("Tray tip: " + line);
}

bool TMainForm::TrayClick(uint32_t event) {
  if (event == sv::kNinBalloonUserClick) {
    // Only while the drive is still there: the balloon may outlive it.
    for (const std::string& drive : mapped_drive)
      if (!balloon_drive.empty() && drive == balloon_drive) {
        Os().OpenInExplorer(drive + "\\");
        break;
      }
    return true;
  }
  if (event == sv::kWmLButtonDblClk) {
    std::string only;
    int count = 0;
    for (const std::string& drive : mapped_drive)
      if (!drive.empty()) only = drive, ++count;
    if (count == 1)
      Os().OpenInExplorer(only + "\\");
    else if (count > 1)
      Os().OpenInExplorer(kComputerFolder);
    return true;
  }
  return false;
}
