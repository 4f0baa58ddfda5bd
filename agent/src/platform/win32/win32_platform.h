// The product's backend: every call of the seam made with the real Win32 API.
// Declared here so the backend tests under Wine can observe it from a subclass.
#pragma once
#include <map>
#include <set>
#include <utility>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"

namespace platform::win32 {

// Implements every Platform override on the Win32 API, and also keeps per-process state that the
// plain calls need: the main window, the window classes already registered, cached icons, and the
// registrations for system-change watches.
class Win32Platform : public Platform {
 public:
  // The default constructor is enough because each handle and pointer member starts as nullptr, so
  // a new object owns no window, notifier or watch.
  Win32Platform() = default;
  // Copying is deleted because the object holds raw HWND, HICON, HANDLE and DriveNotifier
  // pointers. A copy would share those same handles with the original, and neither copy would be
  // their single owner.
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  bool OpenNamedMutex(const std::string& name) override;
  uint32_t CreateNamedMutex(const std::string& name) override;
  uint32_t GetTickCount() override;
  int64_t Time() override;
  uint16_t GetUserDefaultUILanguage() override;
  uint32_t GetLogicalDrives() override;
  std::string GetModuleFileName() override;
  std::string ComputerName() override;
  bool FileExists(const std::string& path) override;
  // The def argument carries the value the caller gets back when the profile entry is missing.
  std::string GetPrivateProfileString(const std::string& section, const std::string& key, const std::string& def,
                                      const std::string& path) override;

  WindowHandle CreateMainWindow(const std::string& className, const std::string& caption, WindowProc proc) override;
  void DestroyMainWindow(WindowHandle hwnd) override;
  void SetWindowSize(WindowHandle hwnd, int width, int height) override;
  void ShowWindow(WindowHandle hwnd) override;
  void HideWindow(WindowHandle hwnd) override;
  void MinimizeWindow(WindowHandle hwnd) override;
  bool SetForegroundWindow(WindowHandle hwnd) override;
  void SetTimer(WindowHandle hwnd, uint32_t id, uint32_t ms) override;
  void KillTimer(WindowHandle hwnd, uint32_t id) override;
  void PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  void PostQuitMessage() override;
  // Fills out and reports through its bool whether a message was there to take.
  bool PeekMessageRemove(Message& out) override;
  void WaitForMessage(uint32_t ms) override;
  void RunMessageLoop() override;
  uint32_t RegisterWindowMessage(const std::string& name) override;
  std::optional<DrawItemInfo> ReadDrawItem(intptr_t lParam) override;

  bool ShellNotifyIcon(uint32_t action, const NotifyIconData& data) override;
  IconHandle LoadAppIcon(int id, int width, int height) override;
  int SmallIconSize() override;
  void NotifyDriveChange(const std::string& drive, bool added) override;
  bool FlushDriveNotes(uint32_t ms) override;
  IconHandle LoadPredefinedIcon(uint16_t id) override;
  void DrawIcon(uintptr_t hdc, int x, int y, IconHandle icon) override;
  void DestroyIcon(IconHandle icon) override;
  bool GetCursorPos(int& x, int& y) override;
  uint32_t TrackPopupMenu(WindowHandle owner, const std::vector<MenuEntry>& items, int x, int y) override;
  void EndMenu() override;
  int MessageBox(WindowHandle owner, const std::string& text, const std::string& caption, uint32_t flags) override;

  WindowHandle FindWindow(const std::string& className, const std::string& title) override;
  // Two sending paths exist: this one takes a raw byte range, and SendCopyDataTagged takes a
  // CopyData and also returns the receiver's reply through answer.
  bool SendCopyData(WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) override;

  uint32_t RegOpenKey(const std::string& path, bool create, KeyHandle& out) override;
  uint32_t RegQueryValue(KeyHandle key, const std::string& name, uint32_t& type, std::string& data) override;
  uint32_t RegSetString(KeyHandle key, const std::string& name, const std::string& value) override;
  uint32_t RegSetBinary(KeyHandle key, const std::string& name, const std::string& bytes) override;
  // Both directions write their result into a reference argument and report success as a bool, so
  // that argument is only meaningful when they return true.
  bool ProtectData(const std::string& clear, std::string& sealed) override;
  bool UnprotectData(const std::string& sealed, std::string& clear) override;
  void RegCloseKey(KeyHandle key) override;

  uint32_t WNetAddConnection2(const std::string& localName, const std::string& remoteName,
                              const std::string& password, const std::string& userName, uint32_t flags) override;
  uint32_t WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) override;
  uint32_t WNetGetConnection(const std::string& localName, std::string& remote) override;
  uint32_t RememberedDrives() override;

  bool SocketsStartup() override;
  void SocketsCleanup() override;
  Socket UdpSocket() override;
  bool SetSockOpt(Socket s, SockOpt opt, uint32_t value, uint32_t value2) override;
  bool Bind(Socket s, uint32_t address, uint16_t port) override;
  bool SetNonBlocking(Socket s) override;
  bool SendTo(Socket s, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port) override;
  int WaitReadable(Socket s, uint32_t ms) override;
  int WaitEitherReadable(Socket a, Socket b, uint32_t ms) override;
  // The sender's IPv4 address comes back through fromAddress. The int result is the count or
  // status of the receive.
  int RecvFrom(Socket s, uint8_t* buf, uint32_t cap, uint32_t& fromAddress) override;
  void CloseSocket(Socket s) override;
  bool NotifyReadable(Socket s, WindowHandle hwnd, uint32_t msg) override;
  uint32_t GetAdapters(std::vector<Adapter>& out) override;
  uint32_t GetNeighbourMac(uint32_t address, std::string& mac) override;
  uint32_t GetBestInterface(uint32_t address, uint32_t& index) override;
  NetworkCategory GetNetworkCategory(const Adapter& adapter) override;
  bool WatchSystemChanges(WindowHandle hwnd, uint32_t msg) override;
  void StopWatchingSystemChanges() override;
  bool OpenInExplorer(const std::string& path) override;

  std::vector<std::string> CommandLineArguments() override;
  bool StartProgram(const std::string& path) override;
  bool PairDialog(WindowHandle owner, const PairDialogTexts& texts, std::string& typed) override;
  void EndPairDialog() override;
  std::optional<CopyData> ReadCopyData(intptr_t lParam) override;
  bool SendCopyDataTagged(WindowHandle to, const CopyData& data, uint32_t timeoutMs, intptr_t& answer) override;

  // The pairing dialog's controls, for the tests that drive it.
  static constexpr int kPairPromptId = 100;
  static constexpr int kPairCodeId = 101;

 private:
  // Static, with the CALLBACK convention, because Win32 needs a plain function with that exact
  // signature as a window procedure, and a non-static member cannot supply one.
  static LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  HWND main_ = nullptr;
  // The seam's procedure that was passed to CreateMainWindow, stored so that the instance keeps
  // it.
  WindowProc proc_;
  // A std::set, so each class name is held at most once however often it is inserted.
  std::set<std::string> registered_classes_;
  // Icons this backend hands out but must never destroy: the cached product
  // icons (one per id and size) and the system's shared icons.
  std::map<std::pair<int, int>, HICON> app_icons_;  // (id, size) -> icon
  // Looked up by handle value, and std::set keeps each shared handle once even if it is handed out
  // many times.
  std::set<HICON> shared_icons_;
  // Only forward-declared, so this header needs nothing of its definition and can hold it just by
  // pointer.
  class DriveNotifier;
  DriveNotifier* notifier_ = nullptr;  // made at the first note, never freed
  HANDLE interface_watch_ = nullptr;  // NotifyIpInterfaceChange's registration
  HWND session_watch_ = nullptr;      // the window registered for the session's messages
};

}  // namespace platform::win32
