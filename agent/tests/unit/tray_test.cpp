// The tray icon: the shell record per request, the notice timers, the mouse
// messages and the menu.
#include <gtest/gtest.h>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;
using test::IndexOf;

namespace {

void Click(Agent& a, uint32_t button) {
  vcl::Message m;
  m.hwnd = a.form->Handle();
  m.msg = sv::kWmTrayNotify;
  m.lParam = button;
  a.form->WndProc(m);
}

}  // namespace

TEST(TrayRecord, EachActionFillsItsFields) {
  Agent a;
  a.os.tray_requests.clear();
  a.form->TrayIconUpdate(sv::kNimAdd, "");
  a.form->TrayIconUpdate(sv::kNimModify, "Drive ready (Y:)");
  a.form->TrayIconUpdate(sv::kNimDelete, std::string(300, 'n'));
  ASSERT_EQ(a.os.tray_requests.size(), 3u);
  for (const auto& [action, r] : a.os.tray_requests) {
    EXPECT_EQ(r.uID, 1006u);
    EXPECT_EQ(r.uFlags, 0x17u);
    EXPECT_EQ(r.uCallbackMessage, 0x8064u);
    EXPECT_EQ(r.uTimeout, 1u);
    EXPECT_EQ(r.hwnd, a.form->Handle());
  }
  const auto& add = a.os.tray_requests[0].second;
  EXPECT_EQ(add.hIcon, 0u);
  EXPECT_EQ(add.szTip, "");
  EXPECT_EQ(add.szInfo, "");
  EXPECT_EQ(add.szInfoTitle, "");
  EXPECT_EQ(add.dwInfoFlags, 0u);
  const auto& modify = a.os.tray_requests[1].second;
  EXPECT_NE(modify.hIcon, 0u);
  EXPECT_EQ(modify.szTip, "Tarnic Shelvar\nLooking for the router");
  EXPECT_EQ(modify.szInfo, "Drive ready (Y:)");
  EXPECT_EQ(modify.szInfoTitle, "Tarnic Shelvar ");
  EXPECT_EQ(modify.dwInfoFlags, 4u);
  const auto& del = a.os.tray_requests[2].second;
  EXPECT_EQ(del.hIcon, 0u);
  EXPECT_EQ(del.szInfo.size(), 255u);
  // The icon is loaded once for the whole run, not for every notice.
  EXPECT_EQ(a.os.icons_loaded, 1);
}

TEST(Notices, Timer2ClearsTheFirstNoticeAfter2500msAndIsNotRestarted) {
  Agent a;
  a.os.ClearTimeline();
  uint64_t start = a.os.elapsed_ms;
  a.form->TrayIconUpdate(sv::kNimModify, "first");
  a.os.Advance(1000);
  a.form->TrayIconUpdate(sv::kNimModify, "second");
  a.os.RunFor(3000);
  std::vector<uint64_t> cleared;
  for (const auto& e : a.os.timeline)
    if (e.what == "tray:1|info=") cleared.push_back(e.t);
  EXPECT_EQ(cleared, std::vector<uint64_t>{start + 2500});
  EXPECT_FALSE(a.form->Timer2.Enabled());
}

TEST(Notices, TheUnsafeRemovalNoticeStartsNoTimer) {
  struct Case {
    const char* lang5;
    const char* notice;
    bool timer;
  } cases[] = {
      {"Unplugged without removal", "Unplugged without removal", false},
      {"Unplugged without removal", "Unplugged xyz", false},  // same first ten characters
      {"Unplugged without removal", "Unplugged", true},             // shorter: not the same prefix
      {"", "anything", true},
      {"Drive removed", "Drive removed (Y:)", false},
  };
  for (const Case& c : cases) {
    Agent a;
    a.form->lang_text_5 = c.lang5;
    a.form->TrayIconUpdate(sv::kNimModify, c.notice);
    EXPECT_EQ(a.form->Timer2.Enabled(), c.timer) << c.notice;
  }
}

TEST(Notices, Timer4WaitsWhileTimer2Runs) {
  Agent a;
  a.form->FormActivate();
  a.form->TrayIconUpdate(sv::kNimModify, "notice");
  a.os.ClearTimeline();
  a.form->Timer4Timer();
  EXPECT_TRUE(a.os.Events("tray:").empty());
  EXPECT_TRUE(a.form->Timer4.Enabled());
  a.form->Timer2Timer();
  a.form->Timer4Timer();
  EXPECT_EQ(a.os.Events("tray:1|info=").size(), 2u);
  EXPECT_FALSE(a.form->Timer4.Enabled());
}

TEST(TrayMenu, RightButtonReleaseOpensTheMenuAfterTakingTheForeground) {
  Agent a;
  a.os.ClearTimeline();
  for (uint32_t button : {sv::kWmLButtonUp, 0x0201u, 0x0204u, 0x0200u, 0x0203u}) Click(a, button);
  EXPECT_TRUE(a.os.Events("menu:").empty());
  Click(a, sv::kWmRButtonUp);
  EXPECT_EQ(a.os.Events("window.foreground").size(), 1u);
  EXPECT_EQ(a.os.Events("menu:"), std::vector<std::string>{"menu:Pair with a box...|Exit@500,700"});
  a.os.script.Always("GetCursorPos", 1400);  // ERROR_INVALID_WINDOW_HANDLE
  Click(a, sv::kWmRButtonUp);
  EXPECT_EQ(a.os.Events("menu:").size(), 1u);
  EXPECT_EQ(a.os.Events("window.show").size(), 1u);
}

TEST(TrayMenu, ShutdownCommandStopsTheAgent) {
  Agent a;
  a.os.on_menu = [](const std::vector<platform::MenuEntry>& items) { return items.back().command; };
  Click(a, sv::kWmRButtonUp);
  EXPECT_TRUE(a.app.Terminated());
  EXPECT_TRUE(a.os.RunFor(10));
}

TEST(TrayMenu, EachRemovalCommandConfirmsItsOwnSlot) {
  Agent a;
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    a.form->RemoveItem(slot)->Visible = true;
    a.form->RemoveItem(slot)->Caption = "Remove " + std::to_string(slot);
  }
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    const std::string drive = std::string(1, static_cast<char>('Z' - slot % 25)) + ":";
    a.form->mapped_drive[slot] = drive;
    a.os.connections[drive] = "\\\\r\\s";
    a.os.on_menu = [slot](const std::vector<platform::MenuEntry>& items) {
      for (const auto& e : items)
        if (e.caption == "Remove " + std::to_string(slot)) return e.command;
      return 0u;
    };
    a.os.ClearTimeline();
    Click(a, sv::kWmRButtonUp);
    EXPECT_EQ(a.os.Events("wnet.cancel:" + drive).size(), 1u) << slot;
    a.form->mapped_drive[slot].clear();
  }
}

TEST(TrayIcon, ComesBackWhenExplorerRestarts) {
  Agent a;
  a.os.ClearTimeline();
  a.os.SendAt(a.os.elapsed_ms, platform::Os().RegisterWindowMessage("TaskbarCreated"));
  a.os.RunFor(1);
  auto tray = a.os.Events("tray:");
  ASSERT_GE(tray.size(), 2u);
  EXPECT_EQ(tray[0].substr(0, 6), "tray:0");
  EXPECT_EQ(tray[1].substr(0, 6), "tray:1");
}

TEST(MenuDrawing, DrawsAPredefinedIconAtTheItemsCorner) {
  Agent a;
  platform::DrawItemInfo item{32516, 0x55, 4, 20};
  a.os.ClearTimeline();
  EXPECT_TRUE(a.form->DrawMenuIcon(item));
  EXPECT_EQ(a.os.Events("icon.draw:"), std::vector<std::string>{"icon.draw:4,20"});
  item.ctlId = 0x10000 | 32516;  // only the low 16 bits name the icon
  EXPECT_TRUE(a.form->DrawMenuIcon(item));
  item.ctlId = 7;
  EXPECT_FALSE(a.form->DrawMenuIcon(item));
  EXPECT_EQ(a.os.icons_destroyed, 2);
}

TEST(TrayMenu, CloseMessageWhileTheMenuIsOpenStopsTheAgent) {
  for (bool swallows : {false, true}) {
    SCOPED_TRACE(swallows ? "menu loop swallows the quit message" : "menu loop puts it back");
    Agent a;
    a.os.modal_ms = 30000;
    a.os.menu_swallows_quit = swallows;
    a.os.SendAt(a.os.elapsed_ms + 500, sv::kWmCloseAgent);
    uint64_t opened = a.os.elapsed_ms;
    Click(a, sv::kWmRButtonUp);
    EXPECT_EQ(a.os.Events("menu.end").size(), 1u);
    EXPECT_LT(a.os.elapsed_ms - opened, 1000u);  // the menu closed at once
    EXPECT_TRUE(a.os.RunFor(10)) << "the stop request was lost";
  }
}

// The tray image follows the display's icon size and the taskbar's colour mode,
// read at start-up and again whenever a setting or the scaling changes.
TEST(TrayIconChoice, SizeAndTaskbarModePickTheImage) {
  const std::string personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  struct Case {
    int size;
    const char* light;  // SystemUsesLightTheme as stored; nullptr: no value
    uint32_t type;
    int id;  // icon resource: 1 light taskbar, 2 dark
  } cases[] = {
      {16, nullptr, sv::kRegDword, 2},  // no colour mode: Windows 10 before 1903, dark taskbar
      {20, "\x01\0\0\0", sv::kRegDword, 1},
      {24, "\0\0\0\0", sv::kRegDword, 2},
      {32, "\x01\0\0\0", sv::kRegSz, 2},  // not a number: the dark default
      {48, "\x01\0\0\0", sv::kRegDword, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Agent a(true, false);
    a.os.small_icon_size = c.size;
    if (c.light) a.os.SetRegString(personalize, "SystemUsesLightTheme", std::string(c.light, 4), c.type);
    a.Create();
    ASSERT_FALSE(a.os.app_icon_loads.empty());
    const auto& load = a.os.app_icon_loads.back();
    EXPECT_EQ(load.id, c.id);
    EXPECT_EQ(load.width, c.size);
    EXPECT_EQ(load.height, c.size);
    EXPECT_EQ(a.os.tray_requests.back().second.hIcon, load.handle);
  }
}

TEST(TrayIconChoice, SettingChangeSwitchesTheImageOnlyWhenItChanged) {
  const std::string personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  Agent a;
  const size_t requests = a.os.tray_requests.size();
  auto send = [&](uint32_t msg) {
    vcl::Message m;
    m.hwnd = a.form->Handle();
    m.msg = msg;
    a.form->WndProc(m);
  };
  send(sv::kWmSettingChange);  // nothing of ours changed: no request, no new icon
  EXPECT_EQ(a.os.tray_requests.size(), requests);
  EXPECT_EQ(a.os.app_icon_loads.size(), 1u);

  a.os.SetRegString(personalize, "SystemUsesLightTheme", std::string("\x01\0\0\0", 4), sv::kRegDword);
  send(sv::kWmSettingChange);
  ASSERT_EQ(a.os.tray_requests.size(), requests + 1);
  EXPECT_EQ(a.os.tray_requests.back().first, sv::kNimModify);
  EXPECT_EQ(a.os.app_icon_loads.back().id, 1);
  EXPECT_EQ(a.os.tray_requests.back().second.hIcon, a.os.app_icon_loads.back().handle);
  EXPECT_EQ(a.os.icons_destroyed, 1);  // the dark image's icon object went

  a.os.small_icon_size = 24;  // 150 % scaling
  send(sv::kWmDpiChanged);
  EXPECT_EQ(a.os.app_icon_loads.back().width, 24);
  EXPECT_EQ(a.os.tray_requests.back().second.hIcon, a.os.app_icon_loads.back().handle);
}

// At logon the shell may refuse the first add: each Timer1 tick tries again
// until it takes the icon, and not for ever.
TEST(TrayIcon, AnAddTheShellRefusesIsRetriedUntilItTakes) {
  struct Case {
    int refused;   // requests refused from the start (an add and its modify make one try)
    size_t tries;  // adds made
  } cases[] = {{2, 2}, {6, 4}, {100000, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    Agent a(true, false);
    a.os.script.Calls("Shell_NotifyIcon", 1, c.refused, 1);
    a.Create();
    a.os.RunFor(400000);
    EXPECT_EQ(a.os.Events("tray:0|").size(), c.tries);
  }
  // An add that times out yet makes the icon: the modify works, no retry.
  Agent a(true, false);
  a.os.script.Nth("Shell_NotifyIcon", 1, 1460);  // ERROR_TIMEOUT
  a.Create();
  a.os.RunFor(30000);
  EXPECT_EQ(a.os.Events("tray:0|").size(), 1u);
}

// Ten seconds after an activation the notice goes, once Timer2 is idle; a
// deactivation starts nothing.
TEST(Notices, TheActivationClearsTheNoticeTenSecondsLater) {
  Agent a;
  a.os.RunFor(20000);
  ASSERT_FALSE(a.form->Timer4.Enabled());
  vcl::Message m;
  m.hwnd = a.form->Handle();
  m.msg = sv::kWmActivate;
  m.wParam = 0;  // WA_INACTIVE
  a.os.ClearTimeline();
  a.form->WndProc(m);
  EXPECT_TRUE(a.os.Events("timer.on").empty());
  m.wParam = 1;  // WA_ACTIVE
  const uint64_t at = a.os.elapsed_ms;
  a.form->WndProc(m);
  a.os.RunFor(6000);
  EXPECT_TRUE(a.form->Timer4.Enabled()) << "cleared after five seconds";
  a.os.RunFor(5500);
  EXPECT_FALSE(a.form->Timer4.Enabled());
  // On time, or as late as a receive cycle that holds the thread makes it.
  const int64_t off = a.os.TimeOf("timer.off:4") - static_cast<int64_t>(at);
  EXPECT_GE(off, 10000);
  EXPECT_LE(off, 11100);
  EXPECT_GE(a.os.TimeOf("tray:1|info=", IndexOf(a.os, "timer.off:3")), 0);
}
