/*
 * Builds the form kit on the Os() seam. A TForm owns the main window: its procedure sends timer
 * messages to the registered TTimer with that id, passes other messages to Dispatch, and turns
 * escaping exceptions into the application's error box. TApplication holds the main form and runs
 * the message loop until Terminate posts quit; Application() reaches it through a global that its
 * constructor sets. TRegistry keeps one open key at a time and sorts each read into Ok, Missing,
 * WrongType or Failed.
 */
#include "platform/forms.h"

#include <exception>
#include <stdexcept>

#include "platform/codes.h"

namespace vcl {

using platform::Os;

TTimer::TTimer(TForm& owner, uint32_t id, uint32_t interval, bool enabled)
    : owner_(owner), id_(id), interval_(interval) {
  owner_.RegisterTimer(*this);
  // enabled_ starts false, so an enabled timer reaches SetTimer here and a disabled one makes no
  // call.
  SetEnabled(enabled);
}

void TTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on)
    Os().SetTimer(owner_.Handle(), id_, interval_);
  else
    Os().KillTimer(owner_.Handle(), id_);
}

void TPopupMenu::Add(TMenuItem& item) {
  // Commands run 1, 2, 3 in the order added; Popup maps command c back to items_[c - 1], which
  // leaves 0 for a menu closed without a choice.
  item.Command = static_cast<uint32_t>(items_.size()) + 1;
  items_.push_back(&item);
}

int TPopupMenu::open_ = 0;

void TPopupMenu::Popup(platform::WindowHandle owner, int x, int y) {
  std::vector<platform::MenuEntry> entries;
  for (TMenuItem* item : items_)
    if (item->Visible) entries.push_back({item->Command, item->Caption});
  // open_ counts menus now tracking, so that Terminate can close one with EndMenu.
  ++open_;
  uint32_t chosen = Os().TrackPopupMenu(owner, entries, x, y);
  --open_;
  if (Application().Terminated()) {
    // A menu loop may take the quit message for itself; the stop must not be lost.
    Os().PostQuitMessage();
    return;
  }
  // Hidden items keep their command numbers, so a choice indexes the full item list.
  if (chosen == 0 || chosen > items_.size()) return;
  TMenuItem* item = items_[chosen - 1];
  if (item->OnClick) item->OnClick();
}

TIcon::~TIcon() {
  if (Handle) Os().DestroyIcon(Handle);
}

void TImageList::GetIcon(int index, TIcon& icon) const {
  // Only images 0 and 1 load, as resources 1 and 2, and an icon that already holds a handle is
  // left as it is.
  if (index < 0 || index > 1 || icon.Handle) return;
  icon.Handle = Os().LoadAppIcon(index + 1, Width, Height);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  return Os().GetPrivateProfileString(section, key, def, path_);
}

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
  CloseKey();
  // OpenKey first closes any open key, so a failed open leaves the object closed; every leading
  // backslash is stripped before the open.
  std::string rel = path;
  while (!rel.empty() && rel.front() == '\\') rel.erase(0, 1);
  platform::KeyHandle key = 0;
  if (Os().RegOpenKey(rel, canCreate, key) != sv::kNoError) return false;
  key_ = key;
  open_ = true;
  return true;
}

void TRegistry::CloseKey() {
  if (!open_) return;
  Os().RegCloseKey(key_);
  open_ = false;
  key_ = 0;
}

TRegistry::Read TRegistry::ReadText(const std::string& name, std::string& out, uint32_t* type) const {
  out.clear();
  if (!open_) return Read::Failed;
  uint32_t t = sv::kRegNone;
  std::string data;
  uint32_t rc = Os().RegQueryValue(key_, name, t, data);
  // The type is passed out even when the read fails, so a caller can trace the actual type of a
  // WrongType value.
  if (type) *type = t;
  if (rc == sv::kErrorFileNotFound) return Read::Missing;
  if (rc != sv::kNoError) return Read::Failed;
  if (t != sv::kRegSz && t != sv::kRegExpandSz) return Read::WrongType;
  // Stored text may carry its terminating NUL, so only what comes before the first NUL is kept.
  size_t nul = data.find('\0');
  out = nul == std::string::npos ? data : data.substr(0, nul);
  return Read::Ok;
}

TRegistry::Read TRegistry::ReadDword(const std::string& name, uint32_t& out) const {
  out = 0;
  if (!open_) return Read::Failed;
  uint32_t t = sv::kRegNone;
  std::string data;
  const uint32_t rc = Os().RegQueryValue(key_, name, t, data);
  if (rc == sv::kErrorFileNotFound) return Read::Missing;
  if (rc != sv::kNoError) return Read::Failed;
  if (t != sv::kRegDword || data.size() != 4) return Read::WrongType;
  // REG_DWORD is little-endian whatever the host.
  for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<uint8_t>(data[i]);
  return Read::Ok;
}

bool TRegistry::WriteString(const std::string& name, const std::string& value) {
  if (!open_) return false;
  return Os().RegSetString(key_, name, value) == sv::kNoError;
}

uint32_t TRegistry::ReadBytes(const std::string& name, std::string& out, uint32_t& type) const {
  out.clear();
  // A read from a closed key reports kErrorAccessDenied with out empty.
  if (!open_) return sv::kErrorAccessDenied;
  return Os().RegQueryValue(key_, name, type, out);
}

bool TRegistry::WriteBytes(const std::string& name, const std::string& bytes) {
  return open_ && Os().RegSetBinary(key_, name, bytes) == sv::kNoError;
}

TForm::TForm(const std::string& className, const std::string& caption) : Caption(caption) {
  handle_ = Os().CreateMainWindow(className, caption, [this](Message& m) {
    try {
      WndProc(m);
    } catch (const std::exception& e) {
      Application().ShowException(e.what());
    } catch (...) {
      Application().ShowException("");
    }
  });
  // Without a window the timers and posts would go to the thread, where
  // nothing expects them: the program entry shows this and ends.
  if (!handle_) throw std::runtime_error("Shelvar cannot create its main window.");
}

TForm::~TForm() {
  // Timers stop before the window is destroyed, since KillTimer needs its handle.
  for (TTimer* t : timers_) t->SetEnabled(false);
  Os().DestroyMainWindow(handle_);
}

void TForm::SetSize(int width, int height) {
  Width = width;
  Height = height;
  Os().SetWindowSize(handle_, width, height);
}

void TForm::Show() { Os().ShowWindow(handle_); }

void TForm::WndProc(Message& m) {
  if (m.msg == sv::kWmTimer) {
    for (TTimer* t : timers_)
      if (t->Id() == m.wParam && t->Enabled() && t->OnTimer) {
        t->OnTimer();
        return;
      }
    return;
  }
  // A low word of wParam that is not zero means the window is being activated.
  if (m.msg == sv::kWmActivate && (m.wParam & 0xFFFF) != 0 && OnActivate) OnActivate();
  Dispatch(m);
}

void TForm::Dispatch(Message&) {}

void TApplication::SetMainForm(std::unique_ptr<TForm> form) {
  main_ = std::move(form);
  // OnCreate runs once main_ holds the form, so MainForm() already returns it inside that handler.
  if (main_->OnCreate) main_->OnCreate();
}

void TApplication::Run() {
  if (!main_) return;
  // If Terminate came before Run, the form is never shown and the loop is skipped, but OnDestroy
  // still runs.
  if (!terminated_) {
    main_->Show();
    Os().RunMessageLoop();
  }
  if (main_->OnDestroy) main_->OnDestroy();
  main_.reset();
}

void TApplication::Terminate() {
  terminated_ = true;
  Os().PostQuitMessage();
  // A stop requested while the tray menu is open (by a timer tick or a close
  // message dispatched inside its loop) closes the menu first.
  if (TPopupMenu::AnyOpen()) Os().EndMenu();
}

void TApplication::Minimize() {
  if (main_) Os().MinimizeWindow(main_->Handle());
}

void TApplication::ShowException(const std::string& message) {
  Os().MessageBox(main_ ? main_->Handle() : 0, message, Title, sv::kMbOk | sv::kMbIconError);
}

static TApplication* g_application = nullptr;

TApplication::TApplication() { g_application = this; }
TApplication::~TApplication() {
  main_.reset();
  // The global is cleared only while it still points at this instance.
  if (g_application == this) g_application = nullptr;
}

TApplication& Application() { return *g_application; }

}  // namespace vcl
