// The scripted fake of the seam: tests say what each call answers and read back
// one ordered timeline of what the agent did. It owns a virtual clock: waits
// advance it, timers fall due on it, and whatever falls due inside a
// discarding wait is removed there exactly as on Windows.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

using platform::Message;

struct Event {
  uint64_t t;        // virtual milliseconds since the fake was made
  std::string what;  // "kind:detail", see the comments at each call
};

struct Datagram {
  uint32_t from = 0;  // host order
  std::vector<uint8_t> bytes;
  // The socket it was sent to (an answer to that socket's own port); none:
  // the agent's listening socket, whichever reads first.
  platform::Socket to = platform::kInvalidSocket;
};

struct SentDatagram {
  platform::Socket socket = platform::kInvalidSocket;
  uint32_t multicast_if = 0;  // interface chosen with IP_MULTICAST_IF, host order
  uint32_t to = 0;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};

struct RegValue {
  uint32_t type = 1;  // kRegSz
  std::string data;
};

// What the calls answer, as a test writes it: "the Nth call of X answers C".
// X is the Windows call the seam makes ("WNetAddConnection2",
// "WNetCancelConnection2", "RegOpenKeyEx", "CreateMutex", "Shell_NotifyIcon",
// "GetCursorPos", "GetAdaptersInfo", "WSAStartup", "socket", "bind",
// "ioctlsocket", "sendto", "select", "recvfrom", "setsockopt"); a call about
// one thing may be named more narrowly after a colon
// ("RegOpenKeyEx:software\\tarnic\\shelvar", "setsockopt:ttl",
// "WNetAddConnection2:Z:", "WNetCancelConnection2:Z:"), and the narrow name
// counts its own calls. C is the error the call reports (for the calls that
// only succeed or fail, any C fails them); 0 is success. Where two rules cover
// a call, the later one wins, so a test can narrow or end an earlier one.
class Script {
 public:
  // The nth call (counted from 1) answers code.
  Script& Nth(const std::string& call, int n, uint32_t code) { return Calls(call, n, n, code); }
  // Calls first..last answer code; last 0: every call from first on.
  Script& Calls(const std::string& call, int first, int last, uint32_t code);
  Script& Always(const std::string& call, uint32_t code) { return Calls(call, 1, 0, code); }
  // The next n calls, counted from those made so far, answer code; n 0: all of them.
  Script& Next(const std::string& call, int n, uint32_t code) {
    const int made = Count(call);
    return Calls(call, made + 1, n == 0 ? 0 : made + n, code);
  }
  // The calls made while the fake's clock reads from_ms up to until_ms answer code.
  Script& During(const std::string& call, uint64_t from_ms, uint64_t until_ms, uint32_t code);
  // The later calls answer as if nothing had been scripted for this name.
  Script& Clear(const std::string& call);
  // The nth call runs action before it answers: the world changes while the
  // call is under way (a log-off in the middle of a connect).
  Script& When(const std::string& call, int n, std::function<void()> action);
  // Counts one call of `call` made at virtual time now, runs its action if
  // any; the answer the script gives it, if any.
  std::optional<uint32_t> Answer(uint64_t now, const std::string& call);
  // A call about one thing: counted under both names, the narrow name's answer first.
  std::optional<uint32_t> Answer(uint64_t now, const std::string& call, const std::string& about);
  int Count(const std::string& call) const;

 private:
  struct Rule {
    int first, last;
    uint64_t from_ms, until_ms;
    uint32_t code;
  };
  void Add(const std::string& call, const Rule& rule);
  std::map<std::string, std::vector<Rule>> rules_;
  std::map<std::string, std::map<int, std::function<void()>>> actions_;
  std::map<std::string, int> calls_;
};

class FakePlatform : public platform::Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // ---- the record ----
  std::vector<Event> timeline;
  void Log(const std::string& what);
  // Events whose text starts with prefix, without their times (prefix kept).
  std::vector<std::string> Events(const std::string& prefix = "") const;
  // Texts of the trace lines received by the viewer, in order.
  std::vector<std::string> Traces() const;
  // Time of the first event at or after index `from` starting with prefix; -1 if none.
  int64_t TimeOf(const std::string& prefix, size_t from = 0) const;
  void ClearTimeline() { timeline.clear(); copydata.clear(); }

  // ---- the clock ----
  uint64_t elapsed_ms = 0;       // virtual time
  uint32_t tick_base = 1000000;  // GetTickCount() = tick_base + elapsed (wraps)
  int64_t epoch = 1765000000;    // Time() = epoch + elapsed / 1000
  void Advance(uint64_t ms);     // moves the clock, delivering scheduled sends and actions
  // Runs the message loop in virtual time until the quit message or the time
  // `until` (absolute virtual ms); true when the quit message ended it.
  bool RunUntil(uint64_t until);
  bool RunFor(uint64_t ms) { return RunUntil(elapsed_ms + ms); }
  // Runs `action` when the clock reaches `at` (inside waits and loops alike).
  void At(uint64_t at, std::function<void()> action);
  // Sends a message to the main window at `at`, as another process would.
  void SendAt(uint64_t at, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
  uint64_t loop_limit_ms = 600000;  // RunMessageLoop() stops here at the latest
  bool quit_seen = false;

  // The agent's process dies: its window, timers, queue, open keys, sockets and
  // mutex go with it; what outlives a process (registry, connections, drives,
  // files, scripted answers) stays.
  void EndProcess();

  // Fires a timer's message directly through the window procedure.
  void FireTimer(uint32_t id);
  bool TimerRunning(uint32_t id) const { return timers_.count(id) != 0; }
  uint32_t TimerInterval(uint32_t id) const;

  // ---- scripted answers ----
  Script script;  // every failure of a call, and what happens during one
  // kernel
  std::set<std::string> existing_mutexes;
  uint16_t ui_language = 0x0409;
  uint32_t drive_mask = 0x4;  // C:
  std::string module_path = "C:\\Program Files\\Shelvar\\Shelvar.exe";
  std::set<std::string> files;  // existing files; module_path is added at construction
  std::string computer_name = "KITCHEN-PC";
  // DPAPI of this user: sealed bytes are kSealMark and the clear bytes each
  // flipped with 0x5a, so a test sees what is sealed and that no clear byte
  // shows; anything else does not open. "CryptProtectData" and
  // "CryptUnprotectData" can be scripted to fail.
  static constexpr char kSealMark[] = "DPAPI-FAKE:";
  static std::string FakeSeal(const std::string& clear);
  // INI files: path -> section -> key -> value
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> ini;
  void SetLanguageFile(const std::string& dir, const std::string& file, const std::string& section,
                       const std::vector<std::string>& texts);
  // window
  platform::WindowHandle main_window = 0;
  int cursor_x = 500, cursor_y = 700;
  std::function<uint32_t(const std::vector<platform::MenuEntry>&)> on_menu;  // default: none chosen
  std::function<int(const std::string&, const std::string&, uint32_t)> on_message_box;  // default OK
  uint64_t modal_ms = 0;  // virtual time a menu or box stays open (timers run meanwhile)
  std::vector<platform::MenuEntry> last_menu;
  // A modal loop that swallows the quit message instead of putting it back, as
  // Wine's menu loop does.
  bool menu_swallows_quit = false;
  // shell
  std::vector<std::pair<uint32_t, platform::NotifyIconData>> tray_requests;
  int icons_loaded = 0, icons_destroyed = 0;
  int small_icon_size = 16;
  struct AppIconLoad {
    int id, width, height;
    platform::IconHandle handle;
  };
  std::vector<AppIconLoad> app_icon_loads;
  // "drive.added:Z:" / "drive.removed:Z:", in order, also in the timeline
  std::vector<std::string> shell_drive_events;
  std::set<uint16_t> predefined_icons = {32512, 32513, 32514, 32515, 32516, 32517, 32518};
  // trace viewer
  bool viewer_present = true;
  // Virtual time the viewer takes for one line; a send bounded more tightly
  // gives up at its bound, undelivered, as SendMessageTimeout does.
  uint32_t viewer_answer_ms = 0;
  std::vector<std::vector<uint8_t>> copydata;
  // registry: lower-case key path -> value name -> value
  std::map<std::string, std::map<std::string, RegValue>> registry;
  std::function<void(const std::string& path, const std::string& name, const std::string& value)> on_reg_set;
  bool KeyExists(const std::string& path) const;
  std::string RegString(const std::string& path, const std::string& name) const;
  void SetRegString(const std::string& path, const std::string& name, const std::string& value, uint32_t type = 1);
  // network connections
  std::map<std::string, std::string> connections;  // local -> remote
  // Letters with a file open on them: a cancel without force is refused
  // (ERROR_OPEN_FILES) unless the script says otherwise.
  std::set<std::string> files_open;
  // The user profile's remembered connections, local -> remote: an add with
  // CONNECT_UPDATE_PROFILE records one, a successful cancel with it forgets it.
  std::map<std::string, std::string> remembered;
  // The user's own hand on the drives: a letter cut (and forgotten) outside
  // the agent, or mapped by the user to a share of their own.
  void UserCancels(const std::string& local);
  void UserMaps(const std::string& local, const std::string& remote, bool remember = true);
  // sockets
  std::deque<Datagram> inbox;  // datagrams waiting for the listening socket
  std::vector<SentDatagram> sent;
  std::function<void(const SentDatagram&)> on_send;  // a router: may push replies into inbox
  std::vector<platform::Adapter> adapters;
  // The network around the PC: the neighbour table (address -> MAC), the
  // routes that leave by another interface than the subnet's own (address ->
  // interface index, as a VPN sets them), and each adapter's category
  // (interface index -> category; Private where none is set).
  std::map<uint32_t, std::string> neighbours;
  // Hosts that answer the address request a missed look-up sends (address ->
  // MAC): the table knows them from the look-up after that one.
  std::map<uint32_t, std::string> answers_arp;
  // The MAC of every host not in either table, as on a LAN where whatever
  // answers has one; empty: the table knows only the hosts above.
  std::string any_host_mac = "02-00-5e-00-00-99";
  std::map<uint32_t, uint32_t> routes;
  std::map<uint32_t, platform::NetworkCategory> categories;
  // The window and message that WatchSystemChanges named; 0 while nothing watches.
  platform::WindowHandle watch_window = 0;
  uint32_t watch_message = 0;
  // A network interface changes: the backend's notifier posts its message.
  void NetworkChanges();
  std::vector<std::string> opened;  // paths opened in Explorer, in order
  // Pairing from the PC.
  std::vector<std::string> arguments;  // the command line, without the program name
  std::vector<std::string> started;    // programs started, in order ("process.start:PATH")
  std::function<void(const std::string& path)> on_start_program;
  // The user at the pairing dialog: what is typed and confirmed, or nullopt
  // for Cancel (the default). modal_ms of virtual time passes meanwhile.
  std::function<std::optional<std::string>(const platform::PairDialogTexts&)> on_pair_dialog;
  // Windows of other processes that FindWindow finds, by "class|title".
  std::map<std::string, platform::WindowHandle> windows;
  // Another process's window answering a WM_COPYDATA: nullopt when it is not delivered.
  std::function<std::optional<intptr_t>(platform::WindowHandle, const platform::CopyData&)> on_copydata;
  // Messages posted to windows of other processes, in order (the requester of a /pair).
  std::vector<Message> posted_elsewhere;
  // A WM_COPYDATA sent to the agent's window by another process; what its procedure answered.
  intptr_t DeliverCopyData(const platform::CopyData& data);

  // ---- Platform ----
  bool OpenNamedMutex(const std::string& name) override;
  uint32_t CreateNamedMutex(const std::string& name) override;
  uint32_t GetTickCount() override;
  int64_t Time() override;
  uint16_t GetUserDefaultUILanguage() override;
  uint32_t GetLogicalDrives() override;
  std::string GetModuleFileName() override;
  std::string ComputerName() override { return computer_name; }
  bool FileExists(const std::string& path) override;
  std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                      const std::string& def, const std::string& path) override;
  platform::WindowHandle CreateMainWindow(const std::string& className, const std::string& caption,
                                          platform::WindowProc proc) override;
  void DestroyMainWindow(platform::WindowHandle hwnd) override;
  void SetWindowSize(platform::WindowHandle hwnd, int width, int height) override;
  void ShowWindow(platform::WindowHandle hwnd) override;
  void HideWindow(platform::WindowHandle hwnd) override;
  void MinimizeWindow(platform::WindowHandle hwnd) override;
  bool SetForegroundWindow(platform::WindowHandle hwnd) override;
  void SetTimer(platform::WindowHandle hwnd, uint32_t id, uint32_t ms) override;
  void KillTimer(platform::WindowHandle hwnd, uint32_t id) override;
  void PostMessage(platform::WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  void PostQuitMessage() override;
  bool PeekMessageRemove(Message& out) override;
  void WaitForMessage(uint32_t ms) override;
  void RunMessageLoop() override;
  uint32_t RegisterWindowMessage(const std::string& name) override;
  std::optional<platform::DrawItemInfo> ReadDrawItem(intptr_t lParam) override;
  bool ShellNotifyIcon(uint32_t action, const platform::NotifyIconData& data) override;
  platform::IconHandle LoadAppIcon(int id, int width, int height) override;
  int SmallIconSize() override { return small_icon_size; }
  void NotifyDriveChange(const std::string& drive, bool added) override;
  bool FlushDriveNotes(uint32_t ms) override;
  platform::IconHandle LoadPredefinedIcon(uint16_t id) override;
  void DrawIcon(uintptr_t hdc, int x, int y, platform::IconHandle icon) override;
  void DestroyIcon(platform::IconHandle icon) override;
  bool GetCursorPos(int& x, int& y) override;
  uint32_t TrackPopupMenu(platform::WindowHandle owner, const std::vector<platform::MenuEntry>& items, int x,
                          int y) override;
  void EndMenu() override;
  int MessageBox(platform::WindowHandle owner, const std::string& text, const std::string& caption,
                 uint32_t flags) override;
  platform::WindowHandle FindWindow(const std::string& className, const std::string& title) override;
  bool SendCopyData(platform::WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) override;
  uint32_t RegOpenKey(const std::string& path, bool create, platform::KeyHandle& out) override;
  uint32_t RegQueryValue(platform::KeyHandle key, const std::string& name, uint32_t& type,
                         std::string& data) override;
  uint32_t RegSetString(platform::KeyHandle key, const std::string& name, const std::string& value) override;
  uint32_t RegSetBinary(platform::KeyHandle key, const std::string& name, const std::string& bytes) override;
  bool ProtectData(const std::string& clear, std::string& sealed) override;
  bool UnprotectData(const std::string& sealed, std::string& clear) override;
  void RegCloseKey(platform::KeyHandle key) override;
  uint32_t WNetAddConnection2(const std::string& localName, const std::string& remoteName,
                              const std::string& password, const std::string& userName, uint32_t flags) override;
  uint32_t WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) override;
  uint32_t WNetGetConnection(const std::string& localName, std::string& remote) override;
  uint32_t RememberedDrives() override;
  bool SocketsStartup() override;
  void SocketsCleanup() override;
  platform::Socket UdpSocket() override;
  bool SetSockOpt(platform::Socket s, platform::SockOpt opt, uint32_t value, uint32_t value2) override;
  bool Bind(platform::Socket s, uint32_t address, uint16_t port) override;
  bool SetNonBlocking(platform::Socket s) override;
  bool SendTo(platform::Socket s, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port) override;
  int WaitReadable(platform::Socket s, uint32_t ms) override;
  int WaitEitherReadable(platform::Socket a, platform::Socket b, uint32_t ms) override;
  int RecvFrom(platform::Socket s, uint8_t* buf, uint32_t cap, uint32_t& fromAddress) override;
  void CloseSocket(platform::Socket s) override;
  bool NotifyReadable(platform::Socket s, platform::WindowHandle hwnd, uint32_t msg) override;
  uint32_t GetAdapters(std::vector<platform::Adapter>& out) override;
  uint32_t GetNeighbourMac(uint32_t address, std::string& mac) override;
  uint32_t GetBestInterface(uint32_t address, uint32_t& index) override;
  platform::NetworkCategory GetNetworkCategory(const platform::Adapter& adapter) override;
  bool WatchSystemChanges(platform::WindowHandle hwnd, uint32_t msg) override;
  void StopWatchingSystemChanges() override;
  bool OpenInExplorer(const std::string& path) override;
  std::vector<std::string> CommandLineArguments() override { return arguments; }
  bool StartProgram(const std::string& path) override;
  bool PairDialog(platform::WindowHandle owner, const platform::PairDialogTexts& texts, std::string& typed) override;
  void EndPairDialog() override;
  std::optional<platform::CopyData> ReadCopyData(intptr_t lParam) override;
  bool SendCopyDataTagged(platform::WindowHandle to, const platform::CopyData& data, uint32_t timeoutMs,
                          intptr_t& answer) override;

  platform::DrawItemInfo draw_item;  // what ReadDrawItem answers for any lParam
  uint32_t drawitem_lparam = 0x5000;

 private:
  struct Timer {
    uint32_t interval;
    uint64_t due;
  };
  struct Scheduled {
    uint64_t at;
    uint64_t seq;
    std::function<void()> action;
  };
  void Deliver(Message& m);  // into the window procedure
  void RunDueScheduled();
  uint64_t NextDue() const;  // earliest timer or scheduled action
  // The script's answer to a call made now.
  std::optional<uint32_t> Scripted(const std::string& call) { return script.Answer(elapsed_ms, call); }
  std::optional<uint32_t> Scripted(const std::string& call, const std::string& about) {
    return script.Answer(elapsed_ms, call, about);
  }
  // A socket step that only succeeds or fails, by its Windows name.
  bool Fails(const std::string& call);
  // The first datagram socket s may read.
  std::deque<Datagram>::iterator NextFor(platform::Socket s);
  // Lets the clock run up to ms until ready() names a socket (1 or 2); 0 at the time-out.
  int WaitUntil(uint32_t ms, const std::function<int()>& ready);

  platform::WindowProc proc_;
  std::map<uint32_t, Timer> timers_;
  std::deque<Message> posted_;
  std::vector<Scheduled> scheduled_;
  uint64_t seq_ = 0;
  std::map<platform::KeyHandle, std::string> open_keys_;
  platform::KeyHandle next_key_ = 0x100;
  platform::Socket next_socket_ = 100;
  std::map<platform::Socket, uint32_t> socket_if_;
  // The sockets whose datagrams are told to a window, as WSAAsyncSelect does:
  // one note, then another only after a read that leaves more waiting.
  struct ReadableNote {
    platform::WindowHandle hwnd = 0;
    uint32_t msg = 0;
    bool armed = true;
  };
  std::map<platform::Socket, ReadableNote> readable_notes_;
  void NoteArrivals();
  platform::IconHandle next_icon_ = 0x900;
  int modal_depth_ = 0;
  bool menu_ended_ = false;
  bool dialog_open_ = false;
  bool dialog_ended_ = false;
  std::map<intptr_t, platform::CopyData> copydata_records_;  // lParam -> record, while delivered
};

}  // namespace fake
