// The notification-area icon, its notices, its message map and the tray menu.
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {
const char kTrayTitle[] = "Tarnic Shelvar ";
// Timer1 ticks, five minutes: long enough for a shell that is slow at logon.
constexpr int32_t kTrayAddTries = 60;
constexpr uint32_t kTrayFlags = sv::kNifMessage | sv::kNifIcon | sv::kNifTip | sv::kNifInfo;

bool SamePrefix10(const std::string& a, const std::string& b) { return a.substr(0, 10) == b.substr(0, 10); }

// The taskbar follows the system's colour mode, not the apps' one. Windows
// before 1903 has no such value and only a dark taskbar.
const char kPersonalizeKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const char kTaskbarLightValue[] = "SystemUsesLightTheme";

bool TaskbarIsLight() {
  vcl::TRegistry reg;
  uint32_t light = 0;
  return reg.OpenKey(kPersonalizeKey, false) && reg.ReadDword(kTaskbarLightValue, light) == vcl::TRegistry::Read::Ok &&
         light != 0;
}
}  // namespace

bool TMainForm::ChooseTrayIcon() {
  const int size = Os().SmallIconSize();
  const int32_t image = TaskbarIsLight() ? 0 : 1;
  if (size == ImageList1.Width && size == ImageList1.Height && image == tray_image) return false;
  ImageList1.Width = size;
  ImageList1.Height = size;
  tray_image = image;
  // A fresh icon object: the old one holds the handle of the old image.
  if (tray_icon) tray_icon = std::make_unique<vcl::TIcon>();
  return true;
}

void TMainForm::AddTrayIcon() {
  const bool added = TrayIconUpdate(sv::kNimAdd, "");
  // An add that timed out may still have made the icon: the modify then works.
  const bool shown = TrayIconUpdate(sv::kNimModify, "");
  tray_icon_added = added || shown;
}

// Without the icon the user has no way to remove a drive or to stop the
// agent, and a shell that refused the add at logon never says it is ready.
void TMainForm::RetryTrayIcon() {
  if (tray_icon_added || !tray_icon || tray_add_tries >= kTrayAddTries) return;
  ++tray_add_tries;
  Trace("Tray icon not added yet: try " + std::to_string(tray_add_tries));
  AddTrayIcon();
}

bool TMainForm::TrayIconUpdate(uint32_t action, const std::string& text, bool stays) {
  platform::NotifyIconData nid;
  nid.hwnd = Handle();
  nid.uID = sv::kTrayIconId;
  nid.uFlags = kTrayFlags;
  nid.uCallbackMessage = sv::kWmTrayNotify;
  nid.uTimeout = 1;
  // Once the stop has begun nothing is announced: no drive comes or goes for the user any more.
  if (!text.empty() && !stopping) {
    nid.dwInfoFlags = sv::kNiifUser;
    nid.szInfoTitle = kTrayTitle;
    nid.szInfo = text.substr(0, 255);
    balloon_drive = pending_balloon_drive;
    // The notice for a share pulled out without the safe removal stays until
    // something else clears it.
    if (stays)
      Timer2.SetEnabled(false);  // an earlier notice's clearing would take this one away
    else if (!SamePrefix10(text, lang_text_5))
      Timer2.SetEnabled(true);
  }
  pending_balloon_drive.clear();
  if (action == sv::kNimModify && tray_icon) {
    ImageList1.GetIcon(tray_image, *tray_icon);
    nid.hIcon = tray_icon->Handle;
    nid.szTip = stopping ? std::string(kTrayTitle).substr(0, 127) : TrayTip();
  }
  const bool done = Os().ShellNotifyIcon(action, nid);
  if (done && action == sv::kNimModify) shown_tip = nid.szTip;
  return done;
}

void TMainForm::Timer2Timer() {
  TrayIconUpdate(sv::kNimModify, "");
  notice_timer.SetEnabled(false);
}

void TMainForm::Timer4Timer() {
  if (notice_timer.Enabled()) return;
  TrayIconUpdate(sv::kNimModify, "");
  tip_reset_timer.SetEnabled(false);
}

void TMainForm::Dispatch(vcl::Message& m) {
  if (m.msg == sv::kWmDrawItem)
    WMDrawItem(m);
  else if (m.msg == sv::kWmTrayNotify)
    WMTrayNotify(m);
  vcl::TForm::Dispatch(m);
}

void TMainForm::WMTrayNotify(vcl::Message& m) {
  if (TrayClick(static_cast<uint32_t>(m.lParam))) return;
  if (static_cast<uint32_t>(m.lParam) != sv::kWmRButtonUp) return;
  int x = 0, y = 0;
  if (Os().GetCursorPos(x, y)) {
    // Without the foreground the menu would not close when the user clicks elsewhere.
    Os().SetForegroundWindow(Handle());
    PrepareMenu();
    PopupMenu1.Popup(Handle(), x, y);
  } else {
    Show();
  }
}

void TMainForm::WMDrawItem(vcl::Message& m) {
  if (auto item = Os().ReadDrawItem(m.lParam)) DrawMenuIcon(*item);
}

bool TMainForm::DrawMenuIcon(const platform::DrawItemInfo& item) {
  platform::IconHandle icon = Os().LoadPredefinedIcon(static_cast<uint16_t>(item.ctlId & 0xFFFF));
  if (!icon) return false;
  Os().DrawIcon(item.hdc, item.left, item.top, icon);
  Os().DestroyIcon(icon);
  return true;
}
