// The Win32 backend against the real Windows API, run under Wine: each test
// checks one promise of the seam that the fake cannot, because it depends on
// what the system really does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"
#include "platform/win32/win32_platform.h"

namespace {

using platform::Os;

// Names of mutexes, keys and files unique to this run, so that runs in the
// same Wine prefix never meet each other's leftovers.
std::string UniqueName(const std::string& what) {
  return "ShelvarWineTest_" + what + "_" + std::to_string(::GetCurrentProcessId()) + "_" +
         std::to_string(::GetTickCount());
}

std::string ExeDirectory() {
  std::string path = Os().GetModuleFileName();
  return path.substr(0, path.find_last_of('\\') + 1);
}

std::string TempDirectory() {
  char buf[MAX_PATH + 1] = {};
  ::GetTempPathA(sizeof buf, buf);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteUtf16File(const std::string& path, const std::wstring& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("\xFF\xFE", 2);
  for (wchar_t c : text) {
    const char bytes[2] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
    out.write(bytes, 2);
  }
}

// Pumps the thread's queue (dispatching) until done() or the deadline.
bool PumpUntil(const std::function<bool()>& done, DWORD ms) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > ms) return false;
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  return true;
}

// ------------------------------------------------------------------ kernel

TEST(Win32Kernel, NamedMutexIsFoundOnceCreatedAndReportsAlreadyExists) {
  const std::string name = UniqueName("mutex");
  EXPECT_FALSE(Os().OpenNamedMutex(name));
  EXPECT_EQ(Os().CreateNamedMutex(name), sv::kNoError);
  EXPECT_TRUE(Os().OpenNamedMutex(name));
  EXPECT_EQ(Os().CreateNamedMutex(name), sv::kErrorAlreadyExists);
}

TEST(Win32Kernel, ModulePathIsThisProgramAndExists) {
  const std::string path = Os().GetModuleFileName();
  ASSERT_GT(path.size(), 4u);
  EXPECT_EQ(path.substr(path.size() - 4), ".exe");
  EXPECT_NE(path.find(":\\"), std::string::npos) << path;
  EXPECT_TRUE(Os().FileExists(path));
  EXPECT_FALSE(Os().FileExists(path + ".missing"));
}

// ------------------------------------------------------------------ profile strings

TEST(Win32Profile, ReadsUtf16LanguageFileWithBom) {
  const std::string path = TempDirectory() + UniqueName("lang") + ".ini";
  const std::wstring longText(3000, L'w');
  WriteUtf16File(path, L"[English]\r\nShelvar_1=A USB drive is ready\r\nShelvar_6=" + longText + L"\r\n");
  EXPECT_EQ(Os().GetPrivateProfileString("English", "Shelvar_1", "", path), "A USB drive is ready");
  // Long texts come back whole, not cut to a small buffer.
  EXPECT_EQ(Os().GetPrivateProfileString("English", "Shelvar_6", "", path), std::string(3000, 'w'));
  EXPECT_EQ(Os().GetPrivateProfileString("English", "Shelvar_9", "none", path), "none");
  EXPECT_EQ(Os().GetPrivateProfileString("Korean", "Shelvar_1", "", path), "");
  EXPECT_EQ(Os().GetPrivateProfileString("English", "Shelvar_1", "dflt", path + ".missing"), "dflt");
  ::DeleteFileA(path.c_str());
}

// Only meaningful under a Korean locale: ctest runs it alone, as its own entry,
// with LANG=ko_KR.UTF-8.
TEST(KoreanProfile, Utf16FileGivesCp949BytesAndKoreanUiLanguage) {
  ASSERT_EQ(::GetACP(), 949u) << "not a Korean locale";
  EXPECT_EQ(Os().GetUserDefaultUILanguage(), 0x0412);
  const std::string path = TempDirectory() + UniqueName("korean") + ".ini";
  // "한국어 드라이브"
  WriteUtf16File(path, L"[Korean]\r\nShelvar_1=\uD55C\uAD6D\uC5B4 \uB4DC\uB77C\uC774\uBE0C\r\n");
  const std::string expected = "\xC7\xD1\xB1\xB9\xBE\xEE \xB5\xE5\xB6\xF3\xC0\xCC\xBA\xEA";
  EXPECT_EQ(Os().GetPrivateProfileString("Korean", "Shelvar_1", "", path), expected);
  ::DeleteFileA(path.c_str());
}

// ------------------------------------------------------------------ windows and messages

struct RecordingWindow {
  std::vector<platform::Message> seen;
  platform::WindowHandle hwnd = 0;
  RecordingWindow() {
    hwnd = Os().CreateMainWindow("ShelvarWineTestWindow", "Shelvar test window",
                                 [this](platform::Message& m) { seen.push_back(m); });
  }
  ~RecordingWindow() { Os().DestroyMainWindow(hwnd); }
  bool Saw(uint32_t msg) const {
    for (const auto& m : seen)
      if (m.msg == msg) return true;
    return false;
  }
};

TEST(Win32Window, MainWindowIsHiddenTopLevelAndHearsBroadcasts) {
  RecordingWindow w;
  ASSERT_NE(w.hwnd, 0u);
  HWND hwnd = reinterpret_cast<HWND>(w.hwnd);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  // Message-only windows have HWND_MESSAGE as their parent and miss broadcasts.
  EXPECT_EQ(::GetAncestor(hwnd, GA_PARENT), ::GetDesktopWindow());
  char caption[64] = {};
  ::GetWindowTextA(hwnd, caption, sizeof caption);
  EXPECT_STREQ(caption, "Shelvar test window");

  const uint32_t taskbarCreated = Os().RegisterWindowMessage("TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  DWORD_PTR result = 0;
  ::SendMessageTimeoutA(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 2000, &result);
  EXPECT_TRUE(w.Saw(taskbarCreated));
}

TEST(Win32Window, CloseDoesNotDestroyAndShowActivates) {
  RecordingWindow w;
  HWND hwnd = reinterpret_cast<HWND>(w.hwnd);
  ::SendMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(w.Saw(WM_CLOSE));
  EXPECT_TRUE(::IsWindow(hwnd));

  Os().SetWindowSize(w.hwnd, 0, 0);
  Os().ShowWindow(w.hwnd);
  PumpUntil([&] { return w.Saw(WM_ACTIVATE); }, 3000);
  bool activated = false;
  for (const auto& m : w.seen) activated |= m.msg == WM_ACTIVATE && (m.wParam & 0xFFFF) != 0;
  EXPECT_TRUE(activated);
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  Os().HideWindow(w.hwnd);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
}

TEST(Win32Window, MessageLoopDispatchesTimerTicksUntilQuit) {
  RecordingWindow w;
  int ticks = 0;
  Os().DestroyMainWindow(w.hwnd);
  w.hwnd = Os().CreateMainWindow("ShelvarWineTestWindow", "Shelvar test window", [&](platform::Message& m) {
    if (m.msg == WM_TIMER && m.wParam == 9 && ++ticks == 3) {
      Os().KillTimer(w.hwnd, 9);
      Os().PostQuitMessage();
    }
  });
  Os().SetTimer(w.hwnd, 9, 20);
  // A safety net: a loop that never ends would hang the run, not fail it.
  std::thread guard([tid = ::GetCurrentThreadId()] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::PostThreadMessageA(tid, WM_QUIT, 0, 0);
  });
  Os().RunMessageLoop();
  guard.detach();
  EXPECT_EQ(ticks, 3);
}

// Records every message the discarding wait takes off the queue.
class RecordingPlatform : public platform::win32::Win32Platform {
 public:
  std::vector<platform::Message> removed;
  int peeks = 0;
  bool PeekMessageRemove(platform::Message& m) override {
    ++peeks;
    const bool got = Win32Platform::PeekMessageRemove(m);
    if (got) removed.push_back(m);
    return got;
  }
};

class ProbeForm : public TMainForm {
 public:
  std::vector<uint32_t> handled;
  void WndProc(vcl::Message& m) override {
    handled.push_back(m.msg);
    TMainForm::WndProc(m);
  }
};

TEST(Win32Wait, DiscardingWaitDropsPostedAndTimerButKeepsQuitAndSent) {
  RecordingPlatform rec;
  platform::SetOs(&rec);
  {
    ProbeForm form;
    HWND hwnd = reinterpret_cast<HWND>(form.Handle());
    const DWORD tid = ::GetCurrentThreadId();
    constexpr UINT kPosted = WM_APP + 5, kSent = WM_APP + 6;
    Os().SetTimer(form.Handle(), 77, 50);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::PostMessageA(hwnd, kPosted, 1, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      DWORD_PTR r = 0;
      ::SendMessageTimeoutA(hwnd, kSent, 0, 0, SMTO_BLOCK, 2000, &r);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::PostThreadMessageA(tid, WM_QUIT, 0, 0);
    });
    const DWORD start = ::GetTickCount();
    form.WaitPumping(400);
    const DWORD waited = ::GetTickCount() - start;
    other.join();
    Os().KillTimer(form.Handle(), 77);

    bool removedPosted = false, removedTick = false, removedQuit = false;
    for (const auto& m : rec.removed) {
      removedPosted |= m.msg == kPosted;
      removedTick |= m.msg == WM_TIMER && m.wParam == 77;
      removedQuit |= m.msg == WM_QUIT;
    }
    EXPECT_TRUE(removedPosted);
    EXPECT_TRUE(removedTick);
    EXPECT_TRUE(removedQuit);
    // Taken off the queue, never handed to the window procedure...
    for (uint32_t msg : form.handled) {
      EXPECT_NE(msg, kPosted);
      EXPECT_NE(msg, static_cast<uint32_t>(WM_TIMER));
    }
    // ...while a message sent from another thread still runs its handler.
    EXPECT_NE(std::find(form.handled.begin(), form.handled.end(), kSent), form.handled.end());
    EXPECT_GE(waited, 400u);
    // It sleeps between messages instead of spinning on the queue.
    EXPECT_LT(rec.peeks, 200) << "peeks during a 400 ms wait";

    // What is left in the queue afterwards: the quit, not the posted message.
    std::vector<UINT> left;
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) left.push_back(msg.message);
    EXPECT_EQ(std::count(left.begin(), left.end(), kPosted), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), static_cast<UINT>(WM_QUIT)), 1) << "the quit must survive the wait";
  }
  platform::SetOs(&platform::SystemPlatform());
}

// ------------------------------------------------------------------ tray and icons

TEST(Win32Tray, AddModifyWithBalloonAndDeleteAreAccepted) {
  RecordingWindow w;
  platform::NotifyIconData nid;
  nid.hwnd = w.hwnd;
  nid.uID = sv::kTrayIconId;
  nid.uFlags = sv::kNifMessage | sv::kNifIcon | sv::kNifTip | sv::kNifInfo;
  nid.uCallbackMessage = sv::kWmTrayNotify;
  nid.uTimeout = 1;
  EXPECT_TRUE(Os().ShellNotifyIcon(sv::kNimAdd, nid));

  nid.hIcon = Os().LoadAppIcon(1, 16, 16);
  ASSERT_NE(nid.hIcon, 0u);
  nid.szTip = "Tarnic Shelvar ";
  EXPECT_TRUE(Os().ShellNotifyIcon(sv::kNimModify, nid));

  nid.dwInfoFlags = sv::kNiifUser;
  nid.szInfoTitle = "Tarnic Shelvar ";
  // Longer than the field: cut by the backend, never written past it.
  nid.szInfo = "Z: " + std::string(400, 'n');
  EXPECT_TRUE(Os().ShellNotifyIcon(sv::kNimModify, nid));
  nid.szInfo.clear();
  nid.szInfoTitle.clear();
  nid.dwInfoFlags = 0;
  EXPECT_TRUE(Os().ShellNotifyIcon(sv::kNimModify, nid));

  EXPECT_TRUE(Os().ShellNotifyIcon(sv::kNimDelete, nid));
  // The shell really reads the record: a modify of a removed icon is refused.
  EXPECT_FALSE(Os().ShellNotifyIcon(sv::kNimModify, nid));
}

TEST(Win32Icons, AppIconIsCachedPerSizeAndSharedIconsSurviveDestroy) {
  const platform::IconHandle small = Os().LoadAppIcon(1, 16, 16);
  const platform::IconHandle large = Os().LoadAppIcon(1, 32, 32);
  ASSERT_NE(small, 0u);
  ASSERT_NE(large, 0u);
  EXPECT_EQ(Os().LoadAppIcon(1, 16, 16), small);
  EXPECT_NE(large, small);
  ICONINFO info;
  Os().DestroyIcon(small);
  ASSERT_TRUE(::GetIconInfo(reinterpret_cast<HICON>(small), &info)) << "the cached icon was destroyed";
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);

  const platform::IconHandle system = Os().LoadPredefinedIcon(32512);  // IDI_APPLICATION
  ASSERT_NE(system, 0u);
  Os().DestroyIcon(system);
  ASSERT_TRUE(::GetIconInfo(reinterpret_cast<HICON>(system), &info)) << "a shared icon was destroyed";
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  EXPECT_EQ(Os().LoadPredefinedIcon(1), 0u);
}

// Both tray variants carry every size the shell asks for between 100 and 300 %
// scaling, in 32 bits, so that none is scaled from another and blurred.
TEST(Win32Icons, BothVariantsHoldEverySize) {
  for (int id : {1, 2}) {
    SCOPED_TRACE("icon " + std::to_string(id));
    HRSRC res = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(res, nullptr);
    const auto* dir = static_cast<const uint8_t*>(::LockResource(::LoadResource(nullptr, res)));
    ASSERT_NE(dir, nullptr);
    const unsigned count = dir[4] | dir[5] << 8;
    ASSERT_GE(::SizeofResource(nullptr, res), 6 + 14 * count);
    std::set<int> sizes;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t* e = dir + 6 + 14 * i;  // GRPICONDIRENTRY
      EXPECT_EQ(e[0], e[1]);
      EXPECT_EQ(e[6] | e[7] << 8, 32) << "bits of the " << int(e[0]) << " px image";
      sizes.insert(e[0] ? e[0] : 256);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48}));
  }
  const platform::IconHandle light = Os().LoadAppIcon(1, 24, 24), dark = Os().LoadAppIcon(2, 24, 24);
  ASSERT_NE(light, 0u);
  ASSERT_NE(dark, 0u);
  EXPECT_NE(light, dark);
  EXPECT_GE(Os().SmallIconSize(), 16);
}

// ------------------------------------------------------------------ trace channel

// The real TraceViewer.exe, writing to a file of this test's own.
class ViewerProcess {
 public:
  explicit ViewerProcess(const std::string& file) {
    std::string cmd = "\"" + ExeDirectory() + "TraceViewer.exe\" \"" + file + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
    // Ready when its window exists; it must be this process's window.
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < 15000) {
      HWND w = ::FindWindowA("TMainFrame", "TRACE Window");
      DWORD pid = 0;
      if (w) ::GetWindowThreadProcessId(w, &pid);
      if (w && pid == pi_.dwProcessId) {
        window_ = w;
        break;
      }
      ::Sleep(20);
    }
  }
  ~ViewerProcess() {
    if (!pi_.hProcess) return;
    if (window_) ::PostMessageA(window_, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0) ::TerminateProcess(pi_.hProcess, 1);
    ::CloseHandle(pi_.hProcess);
    ::CloseHandle(pi_.hThread);
  }
  HWND window() const { return window_; }
  bool Ended(DWORD ms) const { return ::WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }

 private:
  PROCESS_INFORMATION pi_{};
  HWND window_ = nullptr;
};

TEST(Win32Trace, LinesReachTheRealViewer) {
  const std::string file = TempDirectory() + UniqueName("trace") + ".txt";
  {
    ViewerProcess viewer(file);
    ASSERT_NE(viewer.window(), nullptr) << "TraceViewer.exe did not come up";
    ASSERT_EQ(Os().FindWindow("TMainFrame", "TRACE Window"), reinterpret_cast<platform::WindowHandle>(viewer.window()));
    Trace("IDs=1033");
    Trace(std::string(300, 'x'));
    Trace("");
    Trace("after the empty one");
    // The send is synchronous and the viewer flushes every line: no waiting.
    EXPECT_EQ(ReadFile(file), "IDs=1033\n" + std::string(254, 'x') + "\n\nafter the empty one\n");

    ::PostMessageA(viewer.window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(viewer.Ended(10000)) << "the viewer must end on WM_CLOSE";
  }
  ::DeleteFileA(file.c_str());
}

TEST(Win32Trace, SendToNoWindowFailsQuickly) {
  const uint8_t payload[255] = {'x'};
  EXPECT_EQ(Os().FindWindow("ShelvarNoSuchClass", "No such window"), 0u);
  EXPECT_FALSE(Os().SendCopyData(0, payload, sizeof payload, 1000));
}

// ------------------------------------------------------------------ registry

class Win32Registry : public ::testing::Test {
 protected:
  const std::string path = "Software\\ShelvarWineTest\\" + UniqueName("key");
  void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str()); }
};

TEST_F(Win32Registry, CreateWriteReadAndTypes) {
  platform::KeyHandle key = 0;
  EXPECT_EQ(Os().RegOpenKey(path, false, key), sv::kErrorFileNotFound);
  ASSERT_EQ(Os().RegOpenKey(path, true, key), sv::kNoError);
  ASSERT_NE(key, 0u);

  uint32_t type = 0;
  std::string data = "stale";
  EXPECT_EQ(Os().RegQueryValue(key, "used_latter", type, data), sv::kErrorFileNotFound);
  EXPECT_EQ(data, "");

  EXPECT_EQ(Os().RegSetString(key, "used_latter", "Z:Y:"), sv::kNoError);
  EXPECT_EQ(Os().RegSetString(key, "empty", ""), sv::kNoError);
  const std::string big(5000, 'b');
  EXPECT_EQ(Os().RegSetString(key, "big", big), sv::kNoError);
  HKEY h = reinterpret_cast<HKEY>(key);
  ::RegSetValueExA(h, "expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("%TEMP%\0\0"), 8);
  const DWORD dword = 0x11223344;
  ::RegSetValueExA(h, "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), sizeof dword);
  Os().RegCloseKey(key);

  // Written values persist once the key is closed; reopen without creating.
  ASSERT_EQ(Os().RegOpenKey(path, false, key), sv::kNoError);
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"used_latter", sv::kRegSz, "Z:Y:"},
      {"empty", sv::kRegSz, ""},
      {"big", sv::kRegSz, big},
      {"expand", sv::kRegExpandSz, "%TEMP%"},  // both trailing NULs gone
      {"dword", sv::kRegDword, std::string("\x44\x33\x22\x11", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Os().RegQueryValue(key, c.name, type, data), sv::kNoError);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  Os().RegCloseKey(key);

  // Through the form kit's reader, as the agent uses it.
  vcl::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\" + path, false));
  std::string text;
  EXPECT_EQ(reg.ReadText("used_latter", text), vcl::TRegistry::Read::Ok);
  EXPECT_EQ(text, "Z:Y:");
  EXPECT_EQ(reg.ReadText("dword", text), vcl::TRegistry::Read::WrongType);
  EXPECT_EQ(reg.ReadText("nothing", text), vcl::TRegistry::Read::Missing);
}

// The fake seals without a check; DPAPI binds the bytes it seals.
TEST(Win32Dpapi, DamagedBytesNeverOpenToOtherBytesThanWereSealed) {
  const std::string clear = "\x01" + std::string(32, '\x5a') + "Family box";
  std::string sealed, opened;
  ASSERT_TRUE(Os().ProtectData(clear, sealed));
  // Parts of the blob's header are not bound to the data, so some damage goes
  // unnoticed; none may change what opens.
  size_t refused = 0;
  for (size_t at = 0; at < sealed.size(); ++at) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    if (Os().UnprotectData(damaged, opened)) {
      EXPECT_EQ(opened, clear) << "byte " << at;
    } else {
      ++refused;
      EXPECT_EQ(opened, "") << "byte " << at;
    }
  }
  EXPECT_GT(refused, sealed.size() / 2);
}

// ------------------------------------------------------------------ cipher

TEST(Win32Aes, Fips197KnownAnswerInEcbMode) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  // Two equal blocks: ECB seals each alone, so both give the same answer.
  uint8_t in[32], out[32], back[32];
  std::memcpy(in, plain, 16);
  std::memcpy(in + 16, plain, 16);
  EXPECT_TRUE(platform::Aes256EcbEncrypt(key, in, out, sizeof in));
  EXPECT_EQ(0, std::memcmp(out, expected, 16));
  EXPECT_EQ(0, std::memcmp(out + 16, expected, 16));
  EXPECT_TRUE(platform::Aes256EcbDecrypt(key, out, back, sizeof out));
  EXPECT_EQ(0, std::memcmp(back, in, sizeof in));
}

// ------------------------------------------------------------------ network

TEST(Win32Net, ConnectionWithoutProviderReturnsTheCallsCode) {
  // A fresh prefix has no network provider: mpr answers ERROR_NO_NETWORK and
  // the backend hands that code over unchanged.
  EXPECT_EQ(Os().WNetAddConnection2("Y:", "\\\\127.0.0.1\\share", "", "", sv::kConnectUpdateProfile),
            sv::kErrorNoNetwork);
}

TEST(Win32Net, ALetterThatTheProfileRemembersNamesItsPath) {
  // What Windows and Wine both keep for a remembered connection; Wine's
  // WNetGetConnectionA does not ask a provider, so the profile must answer.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, "Network\\Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char path[] = "\\\\10.9.8.7\\mine";
  ::RegSetValueExA(key, "RemotePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  ::RegCloseKey(key);
  std::string remote;
  EXPECT_EQ(Os().WNetGetConnection("Q:", remote), sv::kNoError);
  EXPECT_EQ(remote, path);
  EXPECT_NE(Os().RememberedDrives() & (1u << ('Q' - 'A')), 0u);
  ::RegDeleteTreeA(HKEY_CURRENT_USER, "Network\\Q");
  EXPECT_NE(Os().WNetGetConnection("Q:", remote), sv::kNoError);
  EXPECT_EQ(remote, "");
  EXPECT_EQ(Os().RememberedDrives() & (1u << ('Q' - 'A')), 0u);
}

class Win32Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Os().SocketsStartup()); }
  void TearDown() override { Os().SocketsCleanup(); }
  static uint16_t PortOf(platform::Socket s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    ::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  static constexpr uint32_t kLoopback = 0x7F000001;
};

TEST_F(Win32Sockets, UdpOnLoopbackWithTimeoutsAndSenderAddress) {
  const platform::Socket rx = Os().UdpSocket();
  const platform::Socket tx = Os().UdpSocket();
  ASSERT_NE(rx, platform::kInvalidSocket);
  ASSERT_NE(tx, platform::kInvalidSocket);
  ASSERT_TRUE(Os().Bind(rx, kLoopback, 0));
  const uint16_t port = PortOf(rx);

  EXPECT_EQ(Os().WaitReadable(rx, 50), 0);
  const uint8_t out[4096] = {1, 2, 3};
  ASSERT_TRUE(Os().SendTo(tx, out, sizeof out, kLoopback, port));
  ASSERT_EQ(Os().WaitReadable(rx, 3000), 1);
  uint8_t in[4096] = {};
  uint32_t from = 0;
  EXPECT_EQ(Os().RecvFrom(rx, in, sizeof in, from), 4096);
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(0, std::memcmp(in, out, sizeof out));

  ASSERT_TRUE(Os().SetNonBlocking(rx));
  EXPECT_EQ(Os().RecvFrom(rx, in, sizeof in, from), -1) << "nothing queued: would block";
  Os().CloseSocket(rx);
  Os().CloseSocket(tx);
}

TEST_F(Win32Sockets, OversizeDatagramKeepsItsFirst4096BytesAndItsSender) {
  // recvfrom fails with WSAEMSGSIZE for a datagram longer than the buffer,
  // though it filled the buffer: the backend keeps what came and who sent it.
  const platform::Socket rx = Os().UdpSocket();
  const platform::Socket tx = Os().UdpSocket();
  ASSERT_TRUE(Os().Bind(rx, kLoopback, 0));
  std::vector<uint8_t> out(5000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(Os().SendTo(tx, out.data(), static_cast<uint32_t>(out.size()), kLoopback, PortOf(rx)));
  ASSERT_EQ(Os().WaitReadable(rx, 3000), 1);
  std::vector<uint8_t> in(4096, 0);
  uint32_t from = 0;
  EXPECT_EQ(Os().RecvFrom(rx, in.data(), static_cast<uint32_t>(in.size()), from), 4096);
  EXPECT_EQ(from, kLoopback);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  // The rest of the datagram is gone, not left for the next read.
  ASSERT_TRUE(Os().SetNonBlocking(rx));
  EXPECT_EQ(Os().RecvFrom(rx, in.data(), static_cast<uint32_t>(in.size()), from), -1);
  Os().CloseSocket(rx);
  Os().CloseSocket(tx);
}

TEST_F(Win32Sockets, MulticastOptionsDeliverOnLoopback) {
  // The agent's group, kept on the loopback interface; a port of this run.
  const uint32_t group = 0xEA020207;  // 234.2.2.7
  const platform::Socket rx = Os().UdpSocket();
  const platform::Socket tx = Os().UdpSocket();
  ASSERT_TRUE(Os().SetSockOpt(rx, platform::SockOpt::ReuseAddr, 1, 0));
  ASSERT_TRUE(Os().Bind(rx, 0, 0));
  const uint16_t port = PortOf(rx);
  ASSERT_TRUE(Os().SetSockOpt(rx, platform::SockOpt::AddMembership, group, kLoopback));

  ASSERT_TRUE(Os().SetSockOpt(tx, platform::SockOpt::MulticastIf, kLoopback, 0));
  ASSERT_TRUE(Os().SetSockOpt(tx, platform::SockOpt::MulticastTtl, 1, 0));
  ASSERT_TRUE(Os().SetSockOpt(tx, platform::SockOpt::MulticastLoop, 1, 0));
  DWORD ttl = 0;
  int len = sizeof ttl;
  ::getsockopt(static_cast<SOCKET>(tx), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), &len);
  EXPECT_EQ(ttl, 1u);

  const uint8_t out[64] = {'T', 'a', 'r', 'n', 'i', 'c'};
  ASSERT_TRUE(Os().SendTo(tx, out, sizeof out, group, port));
  ASSERT_EQ(Os().WaitReadable(rx, 3000), 1) << "the group's datagram did not arrive";
  uint8_t in[64] = {};
  uint32_t from = 0;
  EXPECT_EQ(Os().RecvFrom(rx, in, sizeof in, from), 64);
  EXPECT_EQ(from, kLoopback);
  Os().CloseSocket(rx);
  Os().CloseSocket(tx);
}

TEST(Win32Adapters, ListGivesDottedAddressesAndMasks) {
  std::vector<platform::Adapter> adapters;
  const uint32_t rc = Os().GetAdapters(adapters);
  // The test session's namespace gives Wine one adapter with an address.
  ASSERT_EQ(rc, sv::kNoError) << "no adapter list in this session";
  bool addressed = false;
  for (const auto& a : adapters) {
    ASSERT_FALSE(a.addresses.empty());
    for (const auto& ip : a.addresses) {
      EXPECT_TRUE(platform::ParseIPv4(ip.address)) << ip.address;
      EXPECT_TRUE(platform::ParseIPv4(ip.mask)) << ip.mask;
      if (ip.address != "0.0.0.0") addressed = true;
    }
  }
  EXPECT_TRUE(addressed) << "no adapter with an address";
}

// The route to a host of an adapter's subnet leaves by that adapter, and the
// category is read for that very adapter: Wine 8 answers Public for every
// network, so Unknown here would mean the adapter was never matched.
TEST(Win32Adapters, RouteAndCategoryBelongToTheAdapter) {
  std::vector<platform::Adapter> adapters;
  ASSERT_EQ(Os().GetAdapters(adapters), sv::kNoError);
  int checked = 0;
  for (const auto& a : adapters) {
    const auto address = platform::ParseIPv4(a.addresses.front().address);
    const auto mask = platform::ParseIPv4(a.addresses.front().mask);
    if (!address || !mask || *address == 0) continue;
    ++checked;
    uint32_t index = 0;
    const uint32_t neighbour = (*address & *mask) | (~*mask & (*address + 1));
    ASSERT_EQ(Os().GetBestInterface(neighbour, index), sv::kNoError);
    EXPECT_EQ(index, a.index) << a.name;
    EXPECT_EQ(Os().GetNetworkCategory(a), platform::NetworkCategory::Public) << a.name;
    std::string mac;
    const uint32_t rc = Os().GetNeighbourMac(neighbour, mac);
    EXPECT_TRUE(rc == sv::kNoError || rc == sv::kErrorNotFound) << rc;
  }
  EXPECT_GT(checked, 0) << "no adapter with an address";
  platform::Adapter unknown;
  unknown.name = "{00000000-0000-0000-0000-000000000000}";
  EXPECT_EQ(Os().GetNetworkCategory(unknown), platform::NetworkCategory::Unknown);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetOs(&platform::SystemPlatform());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// ------------------------------------------------------------------ drive notes

// The notes reach the shell's listeners in the order they were made, and a
// stop can wait until the last one has gone out.
TEST(Win32Shell, DriveNotesArriveInOrderAndTheStopCanWaitForThem) {
  EXPECT_TRUE(Os().FlushDriveNotes(0)) << "nothing made, nothing to wait for";
  RecordingWindow w;
  ASSERT_NE(w.hwnd, 0u);
  const UINT kNoteMessage = WM_APP + 7;
  SHChangeNotifyEntry entry = {};
  entry.pidl = nullptr;  // the whole namespace
  entry.fRecursive = TRUE;
  const ULONG id = ::SHChangeNotifyRegister(reinterpret_cast<HWND>(w.hwnd), SHCNRF_ShellLevel | SHCNRF_InterruptLevel,
                                            SHCNE_DRIVEADD | SHCNE_DRIVEREMOVED, kNoteMessage, 1, &entry);
  ASSERT_NE(id, 0u);
  const std::vector<bool> made = {true, false, true, false, true};
  for (bool added : made) Os().NotifyDriveChange("C:", added);
  // The shell may hand a note to this thread's window and wait for it: the
  // wait runs beside the pump.
  std::atomic<int> flushed{-1};
  std::thread stop([&] { flushed = Os().FlushDriveNotes(5000) ? 1 : 0; });
  auto notes = [&] {
    std::vector<bool> got;
    for (const auto& m : w.seen)
      if (m.msg == kNoteMessage) got.push_back((static_cast<LONG>(m.lParam) & SHCNE_DRIVEADD) != 0);
    return got;
  };
  const bool all = PumpUntil([&] { return notes().size() >= made.size() && flushed >= 0; }, 10000);
  stop.join();
  ::SHChangeNotifyDeregister(id);
  EXPECT_TRUE(all);
  EXPECT_EQ(flushed.load(), 1);
  EXPECT_EQ(notes(), made);
}
