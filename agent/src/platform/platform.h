// The seam: every operating-system call the agent makes goes through Platform.
// The Win32 backend (platform/win32/) is the product; the scripted fake in
// tests/fake/ drives the same agent code natively with a virtual clock.
// Types are portable; handles are opaque integers (0 or kInvalidSocket = none).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/aes.h"
#include "protocol/ipv4.h"

namespace platform {

using WindowHandle = uintptr_t;
using IconHandle = uintptr_t;
using KeyHandle = uintptr_t;
using Socket = intptr_t;
constexpr Socket kInvalidSocket = -1;

// One window message as the agent sees it.
struct Message {
  WindowHandle hwnd = 0;
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  intptr_t result = 0;  // what the window procedure answers (sent messages)
};

// The shell's notification record, portable form. The backend turns it into a
// NOTIFYICONDATAA of the V2 size; fields not listed stay zero.
struct NotifyIconData {
  WindowHandle hwnd = 0;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  IconHandle hIcon = 0;
  std::string szTip;        // at most 127 characters reach the shell
  std::string szInfo;       // at most 255
  uint32_t uTimeout = 0;
  std::string szInfoTitle;  // at most 63
  uint32_t dwInfoFlags = 0;
};

// What WM_DRAWITEM carries that the agent uses.
struct DrawItemInfo {
  uint32_t ctlId = 0;
  uintptr_t hdc = 0;
  int left = 0;
  int top = 0;
};

// One entry of the tray menu as the backend shows it.
struct MenuEntry {
  uint32_t command = 0;  // non-zero command id returned when chosen
  std::string caption;
};

// One IPv4 address of an adapter, dotted text as the adapter list gives it.
struct AdapterAddress {
  std::string address;  // "0.0.0.0" for an adapter without an address
  std::string mask;
};
struct Adapter {
  std::vector<AdapterAddress> addresses;  // in the system's order; never empty
  uint32_t index = 0;  // the system's interface index, as routes name it
  std::string name;    // the system's name of the adapter ("{GUID}" on Windows)
};

// What Windows knows about the network an adapter is on.
enum class NetworkCategory { Unknown, Public, Private, Domain };

// Socket options the agent sets; the backend maps them to its socket layer.
enum class SockOpt { ReuseAddr, MulticastLoop, MulticastTtl, MulticastIf, AddMembership };

// What the pairing dialog shows, each text in the agent's language.
struct PairDialogTexts {
  std::string title, prompt, ok, cancel;
};

// What a WM_COPYDATA message carries: its tag (dwData) and its bytes.
struct CopyData {
  uintptr_t tag = 0;
  std::string bytes;
};

// Window procedure of the main window: the backend calls it for every message
// dispatched or sent to the window.
using WindowProc = std::function<void(Message&)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // --- kernel ---
  virtual bool OpenNamedMutex(const std::string& name) = 0;  // true: it exists
  // 0 when created, kErrorAlreadyExists when it existed, another code on failure.
  virtual uint32_t CreateNamedMutex(const std::string& name) = 0;
  virtual uint32_t GetTickCount() = 0;
  virtual int64_t Time() = 0;  // calendar time in whole seconds
  virtual uint16_t GetUserDefaultUILanguage() = 0;
  virtual uint32_t GetLogicalDrives() = 0;
  virtual std::string GetModuleFileName() = 0;
  // The PC's NetBIOS name, as a box lists it; empty when the system gave none.
  virtual std::string ComputerName() = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // The profile-string reader over an INI file (8-bit text).
  virtual std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                              const std::string& def, const std::string& path) = 0;

  // --- windows and the message queue ---
  virtual WindowHandle CreateMainWindow(const std::string& className, const std::string& caption,
                                        WindowProc proc) = 0;
  virtual void DestroyMainWindow(WindowHandle hwnd) = 0;
  virtual void SetWindowSize(WindowHandle hwnd, int width, int height) = 0;
  virtual void ShowWindow(WindowHandle hwnd) = 0;  // shows and activates
  virtual void HideWindow(WindowHandle hwnd) = 0;
  virtual void MinimizeWindow(WindowHandle hwnd) = 0;
  virtual bool SetForegroundWindow(WindowHandle hwnd) = 0;
  virtual void SetTimer(WindowHandle hwnd, uint32_t id, uint32_t ms) = 0;
  virtual void KillTimer(WindowHandle hwnd, uint32_t id) = 0;
  virtual void PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
  virtual void PostQuitMessage() = 0;
  // Removes the next queued message of the thread, if any (sent messages from
  // other threads are delivered to the window procedure meanwhile).
  virtual bool PeekMessageRemove(Message& out) = 0;
  // Blocks until a message may be there or ms have passed.
  virtual void WaitForMessage(uint32_t ms) = 0;
  // Runs the message loop until the quit message; dispatches everything else.
  virtual void RunMessageLoop() = 0;
  virtual uint32_t RegisterWindowMessage(const std::string& name) = 0;
  virtual std::optional<DrawItemInfo> ReadDrawItem(intptr_t lParam) = 0;

  // --- shell, menu, icons, boxes ---
  virtual bool ShellNotifyIcon(uint32_t action, const NotifyIconData& data) = 0;
  // The product's own icon resource id at this size; 0 when there is none.
  virtual IconHandle LoadAppIcon(int id, int width, int height) = 0;
  // The size of the icons in the notification area at the display's scaling.
  virtual int SmallIconSize() = 0;
  // Tells the shell that a drive letter came (added) or went, so that open
  // Explorer windows show it at once.
  // The notes reach the shell one after another, in the order made, without
  // holding up the caller.
  virtual void NotifyDriveChange(const std::string& drive, bool added) = 0;
  // Waits until every note made so far has reached the shell, at most ms;
  // false when some are still under way.
  virtual bool FlushDriveNotes(uint32_t ms) = 0;
  virtual IconHandle LoadPredefinedIcon(uint16_t id) = 0;    // 0 when there is none
  virtual void DrawIcon(uintptr_t hdc, int x, int y, IconHandle icon) = 0;
  virtual void DestroyIcon(IconHandle icon) = 0;
  virtual bool GetCursorPos(int& x, int& y) = 0;
  // Shows the menu modally at (x, y); returns the chosen command, 0 for none.
  virtual uint32_t TrackPopupMenu(WindowHandle owner, const std::vector<MenuEntry>& items, int x, int y) = 0;
  // Closes the menu that TrackPopupMenu shows, if one is open.
  virtual void EndMenu() = 0;
  // Modal box; returns the button pressed (kIdOk, kIdCancel, ...).
  virtual int MessageBox(WindowHandle owner, const std::string& text, const std::string& caption,
                         uint32_t flags) = 0;

  // --- trace channel ---
  virtual WindowHandle FindWindow(const std::string& className, const std::string& title) = 0;
  // WM_COPYDATA with dwData 0; bounded by timeoutMs. False when not delivered.
  virtual bool SendCopyData(WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) = 0;

  // --- registry of the current user (root HKEY_CURRENT_USER) ---
  // path is below the root, without a leading backslash. Returns an error code.
  virtual uint32_t RegOpenKey(const std::string& path, bool create, KeyHandle& out) = 0;
  // Reads a value: 0 and its type and bytes (text without the final NUL for
  // string types), kErrorFileNotFound when missing, another code on failure.
  virtual uint32_t RegQueryValue(KeyHandle key, const std::string& name, uint32_t& type, std::string& data) = 0;
  virtual uint32_t RegSetString(KeyHandle key, const std::string& name, const std::string& value) = 0;
  // A REG_BINARY value of exactly these bytes.
  virtual uint32_t RegSetBinary(KeyHandle key, const std::string& name, const std::string& bytes) = 0;
  virtual void RegCloseKey(KeyHandle key) = 0;

  // --- data only this user can open again (DPAPI, the user's own key, no UI) ---
  // False when the system refused; the output is then empty.
  virtual bool ProtectData(const std::string& clear, std::string& sealed) = 0;
  // False for bytes that are not sealed for this user, or damaged.
  virtual bool UnprotectData(const std::string& sealed, std::string& clear) = 0;

  // --- network connections ---
  // The password and user name always reach the call as texts, never NULL: a
  // NULL one means the logged-on user's own credentials.
  virtual uint32_t WNetAddConnection2(const std::string& localName, const std::string& remoteName,
                                      const std::string& password, const std::string& userName,
                                      uint32_t flags) = 0;
  virtual uint32_t WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) = 0;
  // The remote path that a drive text such as "Y:" connects now, or that the
  // user profile remembers for it: 0 and the path, or an error code
  // (kErrorNotConnected when neither knows the letter).
  virtual uint32_t WNetGetConnection(const std::string& localName, std::string& remote) = 0;
  // Mask of the drive letters that the user profile remembers a connection
  // for (bit n: letter "A" + n), connected now or not.
  virtual uint32_t RememberedDrives() = 0;

  // --- sockets (IPv4 UDP) and adapters ---
  virtual bool SocketsStartup() = 0;
  virtual void SocketsCleanup() = 0;
  virtual Socket UdpSocket() = 0;
  // value: an integer option, or an IPv4 address in host order; value2: the
  // interface address of AddMembership (value is then the group).
  virtual bool SetSockOpt(Socket s, SockOpt opt, uint32_t value, uint32_t value2 = 0) = 0;
  virtual bool Bind(Socket s, uint32_t address, uint16_t port) = 0;  // host order
  virtual bool SetNonBlocking(Socket s) = 0;
  virtual bool SendTo(Socket s, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port) = 0;
  // 1 readable, 0 time-out, -1 error.
  virtual int WaitReadable(Socket s, uint32_t ms) = 0;
  // The same for two sockets: 1 when a is readable, 2 when only b is, 0
  // time-out, -1 error.
  virtual int WaitEitherReadable(Socket a, Socket b, uint32_t ms) = 0;
  // Bytes received (up to cap) or -1; fromAddress in host order. A datagram
  // longer than cap gives its first cap bytes and its sender; the rest is lost.
  virtual int RecvFrom(Socket s, uint8_t* buf, uint32_t cap, uint32_t& fromAddress) = 0;
  virtual void CloseSocket(Socket s) = 0;
  // From now on the system posts msg to hwnd when datagrams wait on s: once,
  // and again only after a RecvFrom on s that leaves more waiting. Nothing
  // runs while none arrive. The socket is non-blocking from then on; closing
  // it ends the notes.
  virtual bool NotifyReadable(Socket s, WindowHandle hwnd, uint32_t msg) = 0;
  // 0 and the adapters in the system's order, or the error code.
  virtual uint32_t GetAdapters(std::vector<Adapter>& out) = 0;

  // --- the network around the PC, and news of its changes ---
  // The hardware address that the neighbour table holds for an IPv4 address
  // (host order), as "aa-bb-cc-dd-ee-ff": 0 and the address, or an error code
  // (kErrorNotFound while the table does not know it). A miss makes the
  // system ask the network, so that a later call may know.
  virtual uint32_t GetNeighbourMac(uint32_t address, std::string& mac) = 0;
  // The index of the interface by which traffic to address (host order)
  // leaves the PC: 0 and the index, or an error code.
  virtual uint32_t GetBestInterface(uint32_t address, uint32_t& index) = 0;
  // The category Windows gives the network of the adapter; Unknown when it
  // cannot tell.
  virtual NetworkCategory GetNetworkCategory(const Adapter& adapter) = 0;
  // From now on the system posts msg to hwnd whenever a network interface
  // changes, and sends the window the session's lock and unlock messages.
  // False when neither could be asked for; the caller's polls go on anyway.
  virtual bool WatchSystemChanges(WindowHandle hwnd, uint32_t msg) = 0;
  virtual void StopWatchingSystemChanges() = 0;
  // Opens a folder ("Z:\\") or a shell folder in Explorer, without waiting for it.
  virtual bool OpenInExplorer(const std::string& path) = 0;

  // --- pairing from the PC ---
  // The program's own arguments, without the program name, as UTF-8.
  virtual std::vector<std::string> CommandLineArguments() = 0;
  // Starts the program at path without arguments and without waiting for it.
  virtual bool StartProgram(const std::string& path) = 0;
  // The modal pairing dialog, one at a time: true and what the user typed or
  // pasted (UTF-8) on OK or Return, false on Cancel, Escape or EndPairDialog.
  // Its modal loop dispatches the owner's messages meanwhile.
  virtual bool PairDialog(WindowHandle owner, const PairDialogTexts& texts, std::string& typed) = 0;
  // Closes the pairing dialog, if one is open, as Cancel does.
  virtual void EndPairDialog() = 0;
  // The WM_COPYDATA record a message's lParam points at; nullopt for none.
  virtual std::optional<CopyData> ReadCopyData(intptr_t lParam) = 0;
  // WM_COPYDATA with the tag as dwData, bounded by timeoutMs; false when not
  // delivered, else answer holds what the window procedure returned.
  virtual bool SendCopyDataTagged(WindowHandle to, const CopyData& data, uint32_t timeoutMs, intptr_t& answer) = 0;
};

// The platform the agent runs on; set once at program start or by a test.
Platform& Os();
void SetOs(Platform* p);

// The product's backend (defined by platform/win32 only).
Platform& SystemPlatform();

}  // namespace platform
