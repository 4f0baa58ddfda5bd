// The pairing dialog as a user meets it under Wine: a real modal window that
// xdotool finds by its title, with the caret in its field, that takes what is
// typed (dashes and blanks included) and closes with Return as OK, or with
// Escape as Cancel.
#include <gtest/gtest.h>

#include <string>
#include <functional>
#include <thread>

#include "platform/win32/win32_platform.h"

namespace {

using platform::Os;
using platform::win32::Win32Platform;

const char kTitle[] = "Pair with a box";

// Starts a Linux program: Wine runs an ELF binary by its Unix path, but
// hands back no process to wait for, so callers wait for its effect.
bool StartUnix(const std::string& commandLine) {
  std::string cmd = commandLine;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  return true;
}

bool WaitFor(const std::function<bool()>& done, DWORD ms) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > ms) return false;
    ::Sleep(20);
  }
  return true;
}

std::wstring TextOf(HWND w) {
  wchar_t buf[256] = {};
  ::GetWindowTextW(w, buf, 255);
  return buf;
}

HWND WaitForDialog(DWORD ms) {
  const DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < ms) {
    HWND dlg = ::FindWindowA("#32770", kTitle);
    if (dlg && ::IsWindowVisible(dlg)) return dlg;
    ::Sleep(20);
  }
  return nullptr;
}

// What the user does, from another thread while the dialog's loop runs.
struct UserAtTheDialog {
  HWND dialog = nullptr;
  HWND field = nullptr;
  std::string fieldClass;
  bool caretInField = false;
  bool typed = false, closed = false;
  std::thread thread;

  UserAtTheDialog(DWORD uiThread, const std::string& text, const std::string& key) {
    thread = std::thread([=] {
      dialog = WaitForDialog(15000);
      if (!dialog) return;
      field = ::GetDlgItem(dialog, Win32Platform::kPairCodeId);
      char cls[32] = {};
      if (field) ::GetClassNameA(field, cls, sizeof cls);
      fieldClass = cls;
      GUITHREADINFO gui{};
      gui.cbSize = sizeof gui;
      caretInField = ::GetGUIThreadInfo(uiThread, &gui) && gui.hwndFocus == field;
      // As the end-to-end test does: the window found by its title, focused,
      // typed into. Windows quoting: xdotool gets its arguments as a C
      // program splits them.
      const std::string find = "/usr/bin/xdotool search --onlyvisible --name \"^" + std::string(kTitle) + "$\" ";
      const std::wstring wide(text.begin(), text.end());
      typed = StartUnix(find + "windowfocus --sync type --delay 20 \"" + text + "\"") &&
              WaitFor([&] { return TextOf(field) == wide; }, 15000);
      closed = StartUnix(find + "windowfocus --sync key " + key) && WaitFor([&] { return !::IsWindow(dialog); }, 15000);
    });
  }
  ~UserAtTheDialog() {
    if (thread.joinable()) thread.join();
  }
};

struct PairDialogTest : ::testing::Test {
  platform::WindowHandle owner = 0;
  void SetUp() override {
    if (!::getenv("DISPLAY")) GTEST_SKIP() << "no display: the dialog needs one";
    if (::GetFileAttributesA("Z:\\usr\\bin\\xdotool") == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "no xdotool (scripts/setup installs it)";
    owner = Os().CreateMainWindow("ShelvarWinePairOwner", "Shelvar pair owner", [](platform::Message&) {});
    ASSERT_NE(owner, 0u);
    // The owner as the agent's main window is once started: minimised, then hidden.
    Os().MinimizeWindow(owner);
    Os().HideWindow(owner);
  }
  void TearDown() override {
    if (owner) Os().DestroyMainWindow(owner);
  }
  platform::PairDialogTexts Texts() { return {kTitle, "Type the code that the box printed:", "OK", "Cancel"}; }
};

}  // namespace

TEST_F(PairDialogTest, ReturnGivesWhatWasTypedWithItsDashesAndBlanks) {
  const std::string code = "7k3m-9QXR 2VBN-4TD8-WFHJ-6PYZ-0CM";
  UserAtTheDialog user(::GetCurrentThreadId(), code, "Return");
  std::string typed;
  const bool ok = Os().PairDialog(owner, Texts(), typed);
  user.thread.join();
  ASSERT_NE(user.dialog, nullptr) << "no visible window titled \"" << kTitle << "\" of the dialog class";
  EXPECT_EQ(user.fieldClass, "Edit");
  EXPECT_TRUE(user.caretInField);
  EXPECT_TRUE(user.typed) << "the field never showed what xdotool typed";
  EXPECT_TRUE(user.closed) << "Return did not close the dialog";
  EXPECT_TRUE(ok);
  EXPECT_EQ(typed, code);
  EXPECT_FALSE(::IsWindow(user.dialog));
}

TEST_F(PairDialogTest, EscapeCancelsAndTheStopClosesIt) {
  {
    UserAtTheDialog user(::GetCurrentThreadId(), "7K3M", "Escape");
    std::string typed = "left over";
    EXPECT_FALSE(Os().PairDialog(owner, Texts(), typed));
    user.thread.join();
    ASSERT_NE(user.dialog, nullptr);
    EXPECT_TRUE(user.closed) << "Escape did not close the dialog";
    EXPECT_EQ(typed, "");
  }
  // A stop while it is open: a timer of the owner, dispatched by the
  // dialog's own loop, ends it.
  HWND dlg = nullptr;
  const platform::WindowHandle stopper =
      Os().CreateMainWindow("ShelvarWinePairStopper", "Shelvar pair stopper", [&](platform::Message& m) {
        if (m.msg != WM_TIMER) return;
        dlg = ::FindWindowA("#32770", kTitle);
        Os().EndPairDialog();
      });
  Os().SetTimer(stopper, 5, 300);
  std::string typed;
  EXPECT_FALSE(Os().PairDialog(stopper, Texts(), typed));
  Os().KillTimer(stopper, 5);
  EXPECT_NE(dlg, nullptr) << "the owner's timer did not run while the dialog was open";
  Os().DestroyMainWindow(stopper);
}
