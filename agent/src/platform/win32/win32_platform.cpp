#include "platform/win32/win32_platform.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/win32/win32_handles.h"

namespace platform::win32 {

static_assert(sizeof(WindowHandle) >= sizeof(HWND) && sizeof(KeyHandle) >= sizeof(HKEY) &&
                  sizeof(IconHandle) >= sizeof(HICON) && sizeof(Socket) >= sizeof(SOCKET),
              "the seam's opaque handles must hold the Windows ones");

// The shell's balloon-capable record. Its size comes from the header, never a
// literal; these are the values of each target, so a header that disagrees
// stops the build instead of a shell silently refusing every request.
#ifdef _WIN64
static_assert(NOTIFYICONDATAA_V2_SIZE == 504, "NOTIFYICONDATAA V2 size on 64-bit");
#else
static_assert(NOTIFYICONDATAA_V2_SIZE == 488, "NOTIFYICONDATAA V2 size on 32-bit");
#endif

namespace {

// The window procedure reaches the backend that made the window through this;
// the agent has one main window.
Win32Platform* g_window_owner = nullptr;

HWND ToHwnd(WindowHandle h) { return reinterpret_cast<HWND>(h); }
WindowHandle FromHwnd(HWND h) { return reinterpret_cast<WindowHandle>(h); }
HKEY ToHkey(KeyHandle k) { return reinterpret_cast<HKEY>(k); }
HICON ToHicon(IconHandle i) { return reinterpret_cast<HICON>(i); }
IconHandle FromHicon(HICON i) { return reinterpret_cast<IconHandle>(i); }
SOCKET ToSocket(Socket s) { return static_cast<SOCKET>(s); }

// Copies text into a fixed-width field of the shell's record, cut to leave
// room for the terminating zero.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// Text of a fixed-width field of the adapter list, read no further than its width.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

// ---------------------------------------------------------------- kernel

bool Win32Platform::OpenNamedMutex(const std::string& name) {
  // The handle stays open for the life of the process, like the agent's own.
  return ::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()) != nullptr;
}

uint32_t Win32Platform::CreateNamedMutex(const std::string& name) {
  HANDLE h = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (h == nullptr) return ::GetLastError();
  // Never closed: the mutex marks the running instance until the process ends.
  return ::GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : 0;
}

uint32_t Win32Platform::GetTickCount() { return ::GetTickCount(); }

int64_t Win32Platform::Time() { return static_cast<int64_t>(std::time(nullptr)); }

uint16_t Win32Platform::GetUserDefaultUILanguage() { return ::GetUserDefaultUILanguage(); }

uint32_t Win32Platform::GetLogicalDrives() { return ::GetLogicalDrives(); }

std::string Win32Platform::GetModuleFileName() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    // A full buffer means the path was cut: long paths exceed MAX_PATH.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string Win32Platform::ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameA(name, &size)) return std::string();
  return std::string(name, size);
}

bool Win32Platform::FileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Win32Platform::GetPrivateProfileString(const std::string& section, const std::string& key,
                                                   const std::string& def, const std::string& path) {
  std::string buf(32768, '\0');
  const DWORD n = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buf.data(),
                                             static_cast<DWORD>(buf.size()), path.c_str());
  buf.resize(n);
  return buf;
}

// ---------------------------------------------------------------- windows

LRESULT CALLBACK Win32Platform::MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Win32Platform* self = g_window_owner;
  intptr_t answer = 0;
  if (self && self->proc_) {
    // A copy: the procedure may destroy the window and with it the stored one.
    WindowProc proc = self->proc_;
    Message m;
    m.hwnd = FromHwnd(hwnd);
    m.msg = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    proc(m);
    answer = m.result;
  }
  switch (msg) {
    case WM_TIMER:
      return 0;
    case WM_COPYDATA:
      // The sender reads whether the agent took its request.
      return answer;
    case WM_CLOSE:
      // The agent stops only by its own requests; closing must not destroy
      // the window behind its back.
      return 0;
    default:
      return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

WindowHandle Win32Platform::CreateMainWindow(const std::string& className, const std::string& caption,
                                             WindowProc proc) {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  if (!registered_classes_.count(className)) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconA(instance, MAKEINTRESOURCEA(1));
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.lpszClassName = className.c_str();
    if (!::RegisterClassExA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return 0;
    registered_classes_.insert(className);
  }
  g_window_owner = this;
  proc_ = std::move(proc);
  // A hidden top-level window, not a message-only one: only top-level windows
  // hear the shell's "TaskbarCreated" broadcast.
  HWND hwnd = ::CreateWindowExA(0, className.c_str(), caption.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (!hwnd) {
    proc_ = nullptr;
    return 0;
  }
  main_ = hwnd;
  return FromHwnd(hwnd);
}

void Win32Platform::DestroyMainWindow(WindowHandle hwnd) {
  if (!hwnd) return;
  if (ToHwnd(hwnd) == main_) {
    // The form is being torn down: its procedure must not hear the destruction.
    proc_ = nullptr;
    main_ = nullptr;
  }
  ::DestroyWindow(ToHwnd(hwnd));
}

void Win32Platform::SetWindowSize(WindowHandle hwnd, int width, int height) {
  ::SetWindowPos(ToHwnd(hwnd), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Platform::ShowWindow(WindowHandle hwnd) { ::ShowWindow(ToHwnd(hwnd), SW_SHOW); }

void Win32Platform::HideWindow(WindowHandle hwnd) { ::ShowWindow(ToHwnd(hwnd), SW_HIDE); }

void Win32Platform::MinimizeWindow(WindowHandle hwnd) { ::ShowWindow(ToHwnd(hwnd), SW_MINIMIZE); }

bool Win32Platform::SetForegroundWindow(WindowHandle hwnd) { return ::SetForegroundWindow(ToHwnd(hwnd)) != FALSE; }

void Win32Platform::SetTimer(WindowHandle hwnd, uint32_t id, uint32_t ms) { ::SetTimer(ToHwnd(hwnd), id, ms, nullptr); }

void Win32Platform::KillTimer(WindowHandle hwnd, uint32_t id) { ::KillTimer(ToHwnd(hwnd), id); }

void Win32Platform::PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  ::PostMessageA(ToHwnd(hwnd), msg, wParam, lParam);
}

void Win32Platform::PostQuitMessage() { ::PostQuitMessage(0); }

bool Win32Platform::PeekMessageRemove(Message& out) {
  MSG msg;
  if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  out.hwnd = FromHwnd(msg.hwnd);
  out.msg = msg.message;
  out.wParam = msg.wParam;
  out.lParam = msg.lParam;
  out.result = 0;
  return true;
}

void Win32Platform::WaitForMessage(uint32_t ms) {
#if SHELVAR_BENCH_SPIN_WAITS
  // The benchmark's busy-wait build: the caller polls the queue again at once.
  (void)ms;
#else
  // MWMO_INPUTAVAILABLE: also wake for input that an earlier peek saw but left queued.
  ::MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
#endif
}

void Win32Platform::RunMessageLoop() {
  MSG msg;
  // GetMessage answers -1 on an error; treat it as the end, not as a message.
  while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

uint32_t Win32Platform::RegisterWindowMessage(const std::string& name) {
  return ::RegisterWindowMessageA(name.c_str());
}

std::optional<DrawItemInfo> Win32Platform::ReadDrawItem(intptr_t lParam) {
  if (lParam == 0) return std::nullopt;
  const auto* dis = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  DrawItemInfo info;
  info.ctlId = dis->CtlID;
  info.hdc = reinterpret_cast<uintptr_t>(dis->hDC);
  info.left = dis->rcItem.left;
  info.top = dis->rcItem.top;
  return info;
}

// ---------------------------------------------------------------- shell, menu, icons, boxes

bool Win32Platform::ShellNotifyIcon(uint32_t action, const NotifyIconData& data) {
  NOTIFYICONDATAA nid{};
  nid.cbSize = NOTIFYICONDATAA_V2_SIZE;
  nid.hWnd = ToHwnd(data.hwnd);
  nid.uID = data.uID;
  nid.uFlags = data.uFlags;
  nid.uCallbackMessage = data.uCallbackMessage;
  nid.hIcon = ToHicon(data.hIcon);
  CopyField(nid.szTip, data.szTip);
  CopyField(nid.szInfo, data.szInfo);
  nid.uTimeout = data.uTimeout;
  CopyField(nid.szInfoTitle, data.szInfoTitle);
  nid.dwInfoFlags = data.dwInfoFlags;
  return ::Shell_NotifyIconA(action, &nid) != FALSE;
}

IconHandle Win32Platform::LoadAppIcon(int id, int width, int height) {
  // The tray icons are square; the key keeps one icon per id and size.
  const auto key = std::make_pair(id, width * 0x10000 + height);
  auto it = app_icons_.find(key);
  if (it != app_icons_.end()) return FromHicon(it->second);
  HICON icon = static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), IMAGE_ICON,
                                               width, height, LR_DEFAULTCOLOR));
  if (icon) app_icons_[key] = icon;
  return FromHicon(icon);
}

int Win32Platform::SmallIconSize() {
  // Scaled by the display's DPI, since the manifest declares the agent DPI aware.
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  return size > 0 ? size : 16;
}

// The shell turns a note's path into an item and hands it to its listeners
// before it returns, which touches the drive and waits for Explorer: a slow
// server or a busy shell would stall the agent's only thread, and with it the
// polls. One thread carries the notes, in order, so that two notes for one
// letter never arrive reversed. It is never stopped or freed: it may still be
// inside the shell when the process ends.
class Win32Platform::DriveNotifier {
 public:
  // False when the thread could not be started; the note is then not queued.
  bool Push(LONG event, std::string root) {
    ::AcquireSRWLockExclusive(&lock_);
    if (!started_) {
      HANDLE thread = ::CreateThread(nullptr, 0, Run, this, 0, nullptr);
      if (thread) ::CloseHandle(thread);
      started_ = thread != nullptr;
    }
    if (started_) {
      queue_.push_back({event, std::move(root)});
      ::WakeConditionVariable(&work_);
    }
    const bool queued = started_;
    ::ReleaseSRWLockExclusive(&lock_);
    return queued;
  }

  bool Drain(uint32_t ms) {
    const DWORD start = ::GetTickCount();
    ::AcquireSRWLockExclusive(&lock_);
    for (;;) {
      if (queue_.empty() && !busy_) break;
      const DWORD spent = ::GetTickCount() - start;
      if (spent >= ms) break;
      ::SleepConditionVariableSRW(&idle_, &lock_, ms - spent, 0);
    }
    const bool drained = queue_.empty() && !busy_;
    ::ReleaseSRWLockExclusive(&lock_);
    return drained;
  }

  static void Deliver(LONG event, const std::string& root) {
    ::SHChangeNotify(event, SHCNF_PATHA | SHCNF_FLUSH, root.c_str(), nullptr);
  }

 private:
  struct Note {
    LONG event;
    std::string root;
  };

  static DWORD WINAPI Run(LPVOID self) {
    static_cast<DriveNotifier*>(self)->Loop();
    return 0;
  }

  void Loop() {
    ::AcquireSRWLockExclusive(&lock_);
    for (;;) {
      while (queue_.empty()) ::SleepConditionVariableSRW(&work_, &lock_, INFINITE, 0);
      Note note = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      ::ReleaseSRWLockExclusive(&lock_);
      Deliver(note.event, note.root);
      ::AcquireSRWLockExclusive(&lock_);
      busy_ = false;
      if (queue_.empty()) ::WakeAllConditionVariable(&idle_);
    }
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE work_ = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE idle_ = CONDITION_VARIABLE_INIT;
  std::deque<Note> queue_;
  bool busy_ = false;
  bool started_ = false;
};

void Win32Platform::NotifyDriveChange(const std::string& drive, bool added) {
  if (!notifier_) notifier_ = new DriveNotifier;
  const LONG event = added ? SHCNE_DRIVEADD : SHCNE_DRIVEREMOVED;
  // Without a thread the note still goes, late rather than never.
  if (!notifier_->Push(event, drive + "\\")) DriveNotifier::Deliver(event, drive + "\\");
}

bool Win32Platform::FlushDriveNotes(uint32_t ms) { return !notifier_ || notifier_->Drain(ms); }

IconHandle Win32Platform::LoadPredefinedIcon(uint16_t id) {
  // System icons must be loaded shared; a shared icon is never destroyed.
  HICON icon = static_cast<HICON>(::LoadImageA(nullptr, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, LR_SHARED));
  if (icon) shared_icons_.insert(icon);
  return FromHicon(icon);
}

void Win32Platform::DrawIcon(uintptr_t hdc, int x, int y, IconHandle icon) {
  ::DrawIconEx(reinterpret_cast<HDC>(hdc), x, y, ToHicon(icon), 16, 16, 0, nullptr, DI_NORMAL);
}

void Win32Platform::DestroyIcon(IconHandle icon) {
  HICON h = ToHicon(icon);
  if (!h || shared_icons_.count(h)) return;
  for (const auto& entry : app_icons_)
    if (entry.second == h) return;
  ::DestroyIcon(h);
}

bool Win32Platform::GetCursorPos(int& x, int& y) {
  POINT pt;
  if (!::GetCursorPos(&pt)) return false;
  x = pt.x;
  y = pt.y;
  return true;
}

uint32_t Win32Platform::TrackPopupMenu(WindowHandle owner, const std::vector<MenuEntry>& items, int x, int y) {
  UniqueMenu menu(::CreatePopupMenu());
  if (!menu) return 0;
  for (const MenuEntry& item : items)
    ::AppendMenuA(menu.get(), MF_STRING, item.command, item.caption.c_str());
  const BOOL chosen = ::TrackPopupMenu(menu.get(), TPM_LEFTALIGN | TPM_LEFTBUTTON | TPM_RETURNCMD, x, y, 0,
                                       ToHwnd(owner), nullptr);
  // Without a message to the owner right after, the next right click can find
  // the menu unable to close (the documented workaround).
  ::PostMessageA(ToHwnd(owner), WM_NULL, 0, 0);
  return static_cast<uint32_t>(chosen);
}

void Win32Platform::EndMenu() { ::EndMenu(); }

int Win32Platform::MessageBox(WindowHandle owner, const std::string& text, const std::string& caption,
                              uint32_t flags) {
  return ::MessageBoxA(ToHwnd(owner), text.c_str(), caption.c_str(), flags);
}

// ---------------------------------------------------------------- trace channel

WindowHandle Win32Platform::FindWindow(const std::string& className, const std::string& title) {
  return FromHwnd(::FindWindowA(className.c_str(), title.c_str()));
}

bool Win32Platform::SendCopyData(WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) {
  COPYDATASTRUCT cds{};
  cds.dwData = 0;
  cds.cbData = size;
  cds.lpData = const_cast<uint8_t*>(data);
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutA(ToHwnd(to), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                               SMTO_ABORTIFHUNG | SMTO_BLOCK, timeoutMs, &result) != 0;
}

// ---------------------------------------------------------------- registry

uint32_t Win32Platform::RegOpenKey(const std::string& path, bool create, KeyHandle& out) {
  UniqueHkey key;
  LONG rc;
  if (create)
    rc = ::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, key.put(), nullptr);
  else
    rc = ::RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, key.put());
  // From here the caller owns the key and closes it with RegCloseKey.
  if (rc == ERROR_SUCCESS) out = reinterpret_cast<KeyHandle>(key.release());
  return static_cast<uint32_t>(rc);
}

uint32_t Win32Platform::RegQueryValue(KeyHandle key, const std::string& name, uint32_t& type, std::string& data) {
  data.clear();
  DWORD t = REG_NONE;
  DWORD size = 0;
  LONG rc = ::RegQueryValueExA(ToHkey(key), name.c_str(), nullptr, &t, nullptr, &size);
  // The value can grow between the two calls; ask again until it fits.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    data.resize(size);
    DWORD got = size;
    rc = ::RegQueryValueExA(ToHkey(key), name.c_str(), nullptr, &t,
                            reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_SUCCESS) {
      data.resize(got);
      break;
    }
    if (rc != ERROR_MORE_DATA) break;
    size = std::max<DWORD>(got, size + 64);
  }
  if (rc != ERROR_SUCCESS) {
    data.clear();
    return static_cast<uint32_t>(rc);
  }
  type = t;
  if (t == REG_SZ || t == REG_EXPAND_SZ)
    while (!data.empty() && data.back() == '\0') data.pop_back();
  return ERROR_SUCCESS;
}

uint32_t Win32Platform::RegSetString(KeyHandle key, const std::string& name, const std::string& value) {
  return static_cast<uint32_t>(::RegSetValueExA(ToHkey(key), name.c_str(), 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(value.c_str()),
                                                static_cast<DWORD>(value.size() + 1)));
}

uint32_t Win32Platform::RegSetBinary(KeyHandle key, const std::string& name, const std::string& bytes) {
  return static_cast<uint32_t>(::RegSetValueExA(ToHkey(key), name.c_str(), 0, REG_BINARY,
                                                reinterpret_cast<const BYTE*>(bytes.data()),
                                                static_cast<DWORD>(bytes.size())));
}

namespace {

// One pass of CryptProtectData or CryptUnprotectData over in; the result is
// copied out and the system's buffer wiped and freed.
template <typename Call>
bool DpapiPass(const std::string& in, std::string& out, Call call) {
  out.clear();
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  // No prompt ever: the agent runs unattended in the tray.
  if (!call(&input, &output)) return false;
  out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
  ::SecureZeroMemory(output.pbData, output.cbData);
  ::LocalFree(output.pbData);
  return true;
}

}  // namespace

bool Win32Platform::ProtectData(const std::string& clear, std::string& sealed) {
  return DpapiPass(clear, sealed, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptProtectData(in, L"Shelvar", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
  });
}

bool Win32Platform::UnprotectData(const std::string& sealed, std::string& clear) {
  return DpapiPass(sealed, clear, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
  });
}

void Win32Platform::RegCloseKey(KeyHandle key) {
  if (key) ::RegCloseKey(ToHkey(key));
}

// ---------------------------------------------------------------- network connections

uint32_t Win32Platform::WNetAddConnection2(const std::string& localName, const std::string& remoteName,
                                           const std::string& password, const std::string& userName,
                                           uint32_t flags) {
  // NETRESOURCEA takes writable strings; the API does not write them.
  std::string local = localName;
  std::string remote = remoteName;
  NETRESOURCEA nr{};
  nr.dwType = RESOURCETYPE_DISK;
  nr.lpLocalName = local.data();
  nr.lpRemoteName = remote.data();
  nr.lpProvider = nullptr;
  // An empty password is "no password" and an empty user name is no user:
  // an anonymous connection. NULL would mean the logged-on user's.
  return ::WNetAddConnection2A(&nr, password.c_str(), userName.c_str(), flags);
}

uint32_t Win32Platform::WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) {
  return ::WNetCancelConnection2A(name.c_str(), flags, force ? TRUE : FALSE);
}

namespace {

// The profile's record of a remembered connection: HKCU\Network\<letter>,
// kept there by Windows and by Wine alike.
std::optional<std::string> RememberedPath(const std::string& localName) {
  if (localName.size() != 2 || localName[1] != ':') return std::nullopt;
  UniqueHkey key;
  const std::string path = std::string("Network\\") + localName[0];
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::nullopt;
  char buf[1024] = {};
  DWORD size = sizeof buf - 1;
  DWORD type = REG_NONE;
  const LONG rc = ::RegQueryValueExA(key.get(), "RemotePath", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

uint32_t Win32Platform::WNetGetConnection(const std::string& localName, std::string& remote) {
  remote.clear();
  char buf[1024] = {};
  DWORD size = sizeof buf;
  const DWORD rc = ::WNetGetConnectionA(localName.c_str(), buf, &size);
  if (rc == NO_ERROR) {
    remote = buf;
    return NO_ERROR;
  }
  // Wine's mpr answers "not connected" for a provider's letter without asking
  // the provider; the profile still names what the letter was connected to.
  if (auto path = RememberedPath(localName)) {
    remote = *path;
    return NO_ERROR;
  }
  return rc == ERROR_CONNECTION_UNAVAIL ? static_cast<uint32_t>(ERROR_NOT_CONNECTED) : static_cast<uint32_t>(rc);
}

uint32_t Win32Platform::RememberedDrives() {
  UniqueHkey key;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, "Network", 0, KEY_READ, key.put()) != ERROR_SUCCESS) return 0;
  uint32_t mask = 0;
  for (DWORD i = 0;; ++i) {
    char name[256] = {};
    DWORD size = sizeof name;
    const LONG rc = ::RegEnumKeyExA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    const char c = name[0];
    if (size == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) mask |= 1u << ((c & ~0x20) - 'A');
  }
  return mask;
}

// ---------------------------------------------------------------- sockets and adapters

bool Win32Platform::SocketsStartup() {
  WSADATA wsa;
  return ::WSAStartup(MAKEWORD(1, 1), &wsa) == 0;
}

void Win32Platform::SocketsCleanup() { ::WSACleanup(); }

Socket Win32Platform::UdpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

bool Win32Platform::SetSockOpt(Socket s, SockOpt opt, uint32_t value, uint32_t value2) {
  // The option numbers are those of ws2tcpip.h, which ws2_32.dll understands
  // whatever version was asked of WSAStartup (winsock.h's older numbers differ).
  const SOCKET sock = ToSocket(s);
  DWORD dword = value;
  const char* dwordp = reinterpret_cast<const char*>(&dword);
  switch (opt) {
    case SockOpt::ReuseAddr: {
      BOOL on = value ? TRUE : FALSE;
      return ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0;
    }
    case SockOpt::MulticastLoop:
      return ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, dwordp, sizeof dword) == 0;
    case SockOpt::MulticastTtl:
      return ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, dwordp, sizeof dword) == 0;
    case SockOpt::MulticastIf: {
      in_addr a{};
      a.s_addr = htonl(value);
      return ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a) == 0;
    }
    case SockOpt::AddMembership: {
      ip_mreq mreq{};
      mreq.imr_multiaddr.s_addr = htonl(value);
      mreq.imr_interface.s_addr = htonl(value2);
      return ::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof mreq) == 0;
    }
  }
  return false;
}

bool Win32Platform::Bind(Socket s, uint32_t address, uint16_t port) {
  const sockaddr_in sa = Ipv4(address, port);
  return ::bind(ToSocket(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Win32Platform::SetNonBlocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(ToSocket(s), FIONBIO, &on) == 0;
}

bool Win32Platform::SendTo(Socket s, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port) {
  const sockaddr_in sa = Ipv4(address, port);
  const int sent = ::sendto(ToSocket(s), reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return sent == static_cast<int>(size);
}

int Win32Platform::WaitReadable(Socket s, uint32_t ms) {
  // The set holds a socket once however often it is added.
  return WaitEitherReadable(s, s, ms);
}

int Win32Platform::WaitEitherReadable(Socket a, Socket b, uint32_t ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(a), &readable);
  FD_SET(ToSocket(b), &readable);
  timeval tv;
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  const int n = ::select(0, &readable, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  return FD_ISSET(ToSocket(a), &readable) ? 1 : 2;
}

int Win32Platform::RecvFrom(Socket s, uint8_t* buf, uint32_t cap, uint32_t& fromAddress) {
  sockaddr_in from{};
  int fromLen = sizeof from;
  int n = ::recvfrom(ToSocket(s), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
  // A datagram longer than the buffer fails with WSAEMSGSIZE, yet fills the
  // buffer and names its sender; only the bytes beyond the buffer are lost.
  if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) n = static_cast<int>(cap);
  if (n == SOCKET_ERROR) return -1;
  fromAddress = ntohl(from.sin_addr.s_addr);
  return n;
}

void Win32Platform::CloseSocket(Socket s) {
  if (s != kInvalidSocket) ::closesocket(ToSocket(s));
}

bool Win32Platform::NotifyReadable(Socket s, WindowHandle hwnd, uint32_t msg) {
  // The window hears of datagrams among the messages it waits for anyway: no
  // thread and no timer. recvfrom re-enables the note.
  return ::WSAAsyncSelect(ToSocket(s), reinterpret_cast<HWND>(hwnd), msg, FD_READ) == 0;
}

uint32_t Win32Platform::GetAdapters(std::vector<Adapter>& out) {
  out.clear();
  constexpr ULONG kCapacity = 819200;
  std::vector<unsigned char> buf(kCapacity);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
  // The first call only learns the size the list needs.
  ULONG length = 0;
  DWORD rc = ::GetAdaptersInfo(info, &length);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    if (length > kCapacity) return ERROR_BUFFER_OVERFLOW;
    rc = ::GetAdaptersInfo(info, &length);
  }
  if (rc != ERROR_SUCCESS) return rc;
  for (const IP_ADAPTER_INFO* a = info; a; a = a->Next) {
    Adapter adapter;
    adapter.index = a->Index;
    adapter.name = FieldText(a->AdapterName);
    for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next)
      adapter.addresses.push_back({FieldText(ip->IpAddress.String), FieldText(ip->IpMask.String)});
    out.push_back(std::move(adapter));
  }
  return ERROR_SUCCESS;
}


// ---------------------------------------------------------------- the network around the PC

namespace {

// Where the interface notifications go: the callback runs on a thread of the
// system's and only posts.
struct InterfaceWatch {
  HWND hwnd;
  UINT msg;
};
InterfaceWatch g_interface_watch{};

VOID NETIOAPI_API_ OnInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
  // The first call only says that the registration stands.
  if (type == MibInitialNotification) return;
  const auto* watch = static_cast<const InterfaceWatch*>(context);
  ::PostMessageA(watch->hwnd, watch->msg, 0, 0);
}

std::string FormatMac(const BYTE* bytes, DWORD length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < length; ++i) {
    if (i) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

uint32_t Win32Platform::GetNeighbourMac(uint32_t address, std::string& mac) {
  ULONG size = 0;
  DWORD rc = ::GetIpNetTable(nullptr, &size, FALSE);
  std::vector<unsigned char> buf;
  for (int attempt = 0; attempt < 3 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = ::GetIpNetTable(reinterpret_cast<MIB_IPNETTABLE*>(buf.data()), &size, FALSE);
  }
  if (rc == NO_ERROR && !buf.empty()) {
    const auto* table = reinterpret_cast<const MIB_IPNETTABLE*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IPNETROW& row = table->table[i];
      if (row.dwAddr != htonl(address) || row.dwType == MIB_IPNET_TYPE_INVALID || row.dwPhysAddrLen != 6) continue;
      bool zero = true;
      for (DWORD b = 0; b < 6; ++b) zero = zero && row.bPhysAddr[b] == 0;
      if (zero) continue;
      mac = FormatMac(row.bPhysAddr, row.dwPhysAddrLen);
      return ERROR_SUCCESS;
    }
  } else if (rc != NO_ERROR && rc != ERROR_NO_DATA) {
    return rc;
  }
  // Unknown yet: one empty datagram to the discard port makes the system ask
  // the network (an ARP request), so that a later call finds the answer. It
  // neither waits nor needs the host to listen.
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
      const sockaddr_in to = Ipv4(address, 9);
      ::sendto(s, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ::closesocket(s);
    }
    ::WSACleanup();
  }
  return ERROR_NOT_FOUND;
}

uint32_t Win32Platform::GetBestInterface(uint32_t address, uint32_t& index) {
  DWORD found = 0;
  const DWORD rc = ::GetBestInterface(htonl(address), &found);
  if (rc == NO_ERROR) index = found;
  return rc;
}

NetworkCategory Win32Platform::GetNetworkCategory(const Adapter& adapter) {
  std::wstring name(adapter.name.begin(), adapter.name.end());
  GUID wanted{};
  if (::CLSIDFromString(name.c_str(), &wanted) != NOERROR) return NetworkCategory::Unknown;
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  NetworkCategory result = NetworkCategory::Unknown;
  INetworkListManager* manager = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void**>(&manager)))) {
    IEnumNetworkConnections* connections = nullptr;
    if (SUCCEEDED(manager->GetNetworkConnections(&connections))) {
      INetworkConnection* connection = nullptr;
      ULONG fetched = 0;
      while (result == NetworkCategory::Unknown && connections->Next(1, &connection, &fetched) == S_OK && fetched == 1) {
        GUID id{};
        INetwork* network = nullptr;
        if (SUCCEEDED(connection->GetAdapterId(&id)) && IsEqualGUID(id, wanted) &&
            SUCCEEDED(connection->GetNetwork(&network))) {
          NLM_NETWORK_CATEGORY category{};
          if (SUCCEEDED(network->GetCategory(&category)))
            result = category == NLM_NETWORK_CATEGORY_PUBLIC                  ? NetworkCategory::Public
                     : category == NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED ? NetworkCategory::Domain
                                                                              : NetworkCategory::Private;
          network->Release();
        }
        connection->Release();
      }
      connections->Release();
    }
    manager->Release();
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return result;
}

bool Win32Platform::WatchSystemChanges(WindowHandle hwnd, uint32_t msg) {
  StopWatchingSystemChanges();
  g_interface_watch = {ToHwnd(hwnd), msg};
  const bool interfaces =
      ::NotifyIpInterfaceChange(AF_UNSPEC, OnInterfaceChange, &g_interface_watch, FALSE, &interface_watch_) == NO_ERROR;
  if (!interfaces) interface_watch_ = nullptr;
  if (::WTSRegisterSessionNotification(ToHwnd(hwnd), NOTIFY_FOR_THIS_SESSION)) session_watch_ = ToHwnd(hwnd);
  return interfaces || session_watch_ != nullptr;
}

void Win32Platform::StopWatchingSystemChanges() {
  if (interface_watch_) ::CancelMibChangeNotify2(interface_watch_);
  interface_watch_ = nullptr;
  if (session_watch_) ::WTSUnRegisterSessionNotification(session_watch_);
  session_watch_ = nullptr;
}

bool Win32Platform::OpenInExplorer(const std::string& path) {
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteA(nullptr, "open", "explorer.exe", path.c_str(), nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

}  // namespace platform::win32

namespace platform {

Platform& SystemPlatform() {
  static win32::Win32Platform instance;
  return instance;
}

}  // namespace platform
