// Start-up, single instance, activation, the stop and the discarding wait.
#include "app/agent_names.h"
#include "app/language.h"
#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {
constexpr uint32_t kDriveNotesDrainMs = 2000;
}

void TMainForm::FormCreate() {
  ini_try_count = 0;
  if (Os().OpenNamedMutex(kMutexName)) {
    vcl::Application().Terminate();
    return;
  }
  // Two instances started at the same moment can both miss the other's mutex
  // above; the one whose create finds it already there steps back as well. A
  // mutex this user may not open belongs to an instance running with another
  // token (elevated, or another account in this session): another instance too.
  const uint32_t mutex = Os().CreateNamedMutex(kMutexName);
  if (mutex == sv::kErrorAlreadyExists || mutex == sv::kErrorAccessDenied) {
    vcl::Application().Terminate();
    return;
  }
  SetSize(0, 0);
  poll_timer.SetEnabled(true);
  cur_drive.clear();
  tray_icon = std::make_unique<vcl::TIcon>();
  ChooseTrayIcon();
  AddTrayIcon();
  if (!LoadLanguageTexts()) return;
  Shutdown1.Caption = lang_text_4;
  Pair1.Caption = lang_text_20;
  LoadSettings(ExecutableDirectory() + "Shelvar.ini");
  ClearStaleDrives();
  LoadHomeNetwork();
  LoadPairings();
  // The tip in the language just loaded reaches the shell with the
  // activation's hide (Timer3); the trace tells only its changes from here.
  traced_tip = shown_tip = TrayTip();
  // Only hastens the polls; they run without it.
  if (!Os().WatchSystemChanges(Handle(), sv::kWmNetworkChanged)) Trace("Network changes not watched: polls only");
}

void TMainForm::FormActivate() {
  hide_timer.SetEnabled(true);
  tip_reset_timer.SetEnabled(true);
}

void TMainForm::Timer3Timer() {
  vcl::Application().Minimize();
  Os().HideWindow(Handle());
  TrayIconUpdate(sv::kNimModify, "");
  hide_timer.SetEnabled(false);
}

void TMainForm::Shutdown1Click() { BeginStop(); }

void TMainForm::StopWork() {
  stopping = true;
  for (vcl::TTimer* t : {&Timer1, &Timer2, &Timer3, &Timer4, &Timer5, &Timer6, &Timer8}) t->SetEnabled(false);
  // Whoever waits for a pairing hears of it before the agent goes.
  if (pair_attempt_) FinishPairing(PairOutcome::NoAnswer, "");
  // Like the menu, an open pairing dialog closes with the stop.
  if (pair_dialog_open) Os().EndPairDialog();
}

void TMainForm::BeginStop() {
  StopWork();
  vcl::Application().Terminate();
}

void TMainForm::WndProc(vcl::Message& m) {
  if (HandleWakeMessage(m)) {
  } else if (m.msg == sv::kWmGroupReadable) {
    ReadGroup();
  } else if (m.msg == sv::kWmCloseAgent) {
    Trace("Close UI");
    BeginStop();
  } else if (m.msg == sv::kWmCopyData) {
    HandlePairRequest(m);
  } else if (m.msg == sv::kWmEndSession && m.wParam != 0) {
    // Log-off: the session ends after this message returns, so the loop would
    // never see a quit message; stop here, drives first. The handler this
    // message interrupted sees `stopping` and returns without acting.
    BeginStop();
    FormDestroy();
  } else if ((m.msg == sv::kWmSettingChange || m.msg == sv::kWmDpiChanged) && tray_icon) {
    // The colour mode or the display's scaling may have changed.
    if (ChooseTrayIcon()) TrayIconUpdate(sv::kNimModify, "");
  } else if (taskbar_created_ != 0 && m.msg == taskbar_created_ && tray_icon) {
    // Explorer restarted and lost every icon: add ours again.
    tray_add_tries = 0;
    AddTrayIcon();
  }
  vcl::TForm::WndProc(m);
}

void TMainForm::FormDestroy() {
  if (!tray_icon) return;  // a second instance: nothing of ours to undo
  TrayIconUpdate(sv::kNimDelete, "");
  tray_icon.reset();
  StopWork();
  Os().StopWatchingSystemChanges();
  CloseGroupSocket();
  // Without force (stopping is set): a drive with open files stays, and so
  // does its letter on the list, for the next start to deal with.
  for (unsigned slot = 0; slot < kSlotCount; ++slot)
    if (!mapped_drive[slot].empty()) DisconnectSlot(slot);
  // Open Explorer windows hear of the drives that went before the process ends.
  Os().FlushDriveNotes(kDriveNotesDrainMs);
}

// Removes and drops every queued message for ms milliseconds, so no handler
// runs inside another. It sleeps until a message arrives instead of spinning,
// and a stop request or close message that falls into the wait is put back
// once the wait is over instead of being lost with the rest.
void TMainForm::WaitPumping(uint32_t ms) {
  const uint32_t start = Os().GetTickCount();
  bool quit = false;
  bool close = false;
  bool readable = false;
  for (;;) {
    const uint32_t elapsed = Os().GetTickCount() - start;
    if (elapsed > ms) break;
    vcl::Message m;
    if (Os().PeekMessageRemove(m)) {
      if (m.msg == sv::kWmQuit) quit = true;
      if (m.msg == sv::kWmCloseAgent && m.hwnd == Handle()) close = true;
      // The system tells of the group socket's datagrams once until they are read.
      if (m.msg == sv::kWmGroupReadable && m.hwnd == Handle()) readable = true;
      continue;
    }
    Os().WaitForMessage(ms - elapsed + 1);
  }
  // The stop has begun either way: the handler that waited must not act on.
  if (close || quit) StopWork();
  if (close) Os().PostMessage(Handle(), sv::kWmCloseAgent, 0, 0);
  if (readable && !close && !quit) Os().PostMessage(Handle(), sv::kWmGroupReadable, 0, 0);
  if (quit) Os().PostQuitMessage();
}
