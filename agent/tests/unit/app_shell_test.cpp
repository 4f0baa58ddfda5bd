// The agent shell: start-up, single instance, language load, stop, the
// discarding wait, the trace channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <functional>

#include "app/language.h"
#include "app/settings.h"
#include "app/trace.h"
#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

using test::IndexOf;

TEST(StartUp, RunsItsStepsInOrderAndEndsWithTheStaleDriveCleanUp) {
  Agent a(true, false);
  a.os.SetRegString("Software\\Tarnic\\Shelvar", "used_latter", "X:");
  a.Create();
  const auto& os = a.os;
  size_t open = IndexOf(os, "mutex.open:Tarnic_Shelvar");
  size_t create = IndexOf(os, "mutex.create:Tarnic_Shelvar");
  size_t size = IndexOf(os, "window.size:0x0");
  size_t add = IndexOf(os, "tray:0|");
  size_t modify = IndexOf(os, "tray:1|");
  size_t ids = IndexOf(os, "trace:IDs=1033");
  size_t path = IndexOf(os, "trace:C:\\Program Files\\Shelvar\\Shelvar.ini");
  size_t cleanup = IndexOf(os, "wnet.cancel:X:");
  EXPECT_LT(open, create);
  EXPECT_LT(create, size);
  EXPECT_LT(size, add);
  EXPECT_LT(add, modify);
  EXPECT_LT(modify, ids);
  EXPECT_LT(ids, path);
  EXPECT_LT(path, cleanup);
  EXPECT_EQ(a.form->Shutdown1.Caption, "Exit");
  EXPECT_TRUE(a.form->Timer1.Enabled());
  EXPECT_TRUE(a.form->Timer5.Enabled());
  EXPECT_FALSE(a.form->Timer2.Enabled());
  EXPECT_EQ(a.os.RegString("Software\\Tarnic\\Shelvar", "used_latter"), "");
}

TEST(StartUp, SecondInstanceEndsSilently) {
  struct Case {
    const char* name;
    uint32_t create;  // what the create answers; 0: the mutex is already there for the open
  } cases[] = {
      {"mutex already there", 0},
      {"mutex appears between open and create", sv::kErrorAlreadyExists},
      // The open fails too: an elevated instance's mutex is not this token's to open.
      {"mutex of an instance with another token", sv::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(true, false);
    if (c.create != 0)
      a.os.script.Always("CreateMutex", c.create);
    else
      a.os.existing_mutexes.insert("Tarnic_Shelvar");
    a.Create();
    a.RunAndStop(10000);
    EXPECT_TRUE(a.os.Events("tray:").empty());
    EXPECT_TRUE(a.os.Traces().empty());
    EXPECT_TRUE(a.os.Events("reg.").empty());
    EXPECT_TRUE(a.os.Events("window.show").empty());
    EXPECT_EQ(a.os.Events("quit.post").size(), 1u);
  }
}

TEST(StartUp, MissingLanguageFileEndsAfterThreeAttemptsOneSecondApart) {
  Agent a(false, false);
  a.os.SetLanguageFile(test::kExeDir, "Shelvar.ini", "German", test::kEnglish);  // wrong section only
  a.Create();
  std::vector<int64_t> attempts;
  for (const auto& e : a.os.timeline)
    if (e.what == "trace:IDs=1033") attempts.push_back(static_cast<int64_t>(e.t));
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_GE(attempts[1] - attempts[0], 1000);
  EXPECT_LE(attempts[1] - attempts[0], 1002);
  EXPECT_GE(attempts[2] - attempts[1], 1000);
  EXPECT_EQ(a.os.Traces().size(), 6u);  // the identifier and the path, three times
  EXPECT_TRUE(a.os.Events("wnet.").empty());
  a.RunAndStop(10000);
  EXPECT_EQ(a.os.Events("quit.post").size(), 1u);
  EXPECT_EQ(a.os.Events("tray:2|").size(), 1u);  // the icon added at start-up goes again
  EXPECT_TRUE(a.os.Events("window.show").empty());
}

TEST(Language, SectionAndFileFollowTheUserInterfaceLanguage) {
  struct Case {
    uint16_t id;
    const char* section;
  } cases[] = {
      {1028, "Chinese_Traditional"}, {3076, "Chinese_Traditional"}, {2052, "Chinese_Simplified"},
      {4100, "Chinese_Simplified"},  {5124, "English"},             {1041, "Japanese"},
      {1042, "Korean"},              {1043, "Dutch"},               {2067, "Dutch"},
      {1036, "French"},              {6156, "French"},              {7180, "English"},
      {1031, "German"},              {5127, "German"},              {1040, "Italian"},
      {2064, "Italian"},             {1034, "Spanish"},             {20490, "Spanish"},
      {21514, "English"},            {1033, "English"},             {0, "English"},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageSection(c.id), c.section) << c.id;

  Agent a(false, false);
  a.os.ui_language = 1042;
  a.os.SetLanguageFile(test::kExeDir, "Shelvar_Korean.ini", "Korean", test::kEnglish);
  a.Create();
  EXPECT_EQ(a.form->language, "Korean");
  EXPECT_EQ(a.form->ini_path, test::kExeDir + "\\Shelvar_Korean.ini");
  EXPECT_EQ(a.form->lang_text_6, "Remove it?");
}

TEST(Stop, IconGoesFirstThenConnectedSlotsInAscendingOrder) {
  Agent a;
  a.os.connections = {{"X:", "\\\\r\\a"}, {"W:", "\\\\r\\b"}};
  a.form->mapped_drive[7] = "W:";
  a.form->mapped_drive[2] = "X:";
  a.os.ClearTimeline();
  a.os.SendAt(a.os.elapsed_ms + 100, sv::kWmCloseAgent);
  a.RunAndStop(5000);
  auto tray = a.os.TimeOf("tray:2|");
  size_t del = IndexOf(a.os, "tray:2|");
  size_t x = IndexOf(a.os, "wnet.cancel:X:");
  size_t w = IndexOf(a.os, "wnet.cancel:W:");
  EXPECT_GE(tray, 0);
  EXPECT_LT(del, x);
  EXPECT_LT(x, w);
  EXPECT_EQ(a.os.Traces().front(), "Close UI");
}

TEST(Stop, ActivationHidesTheWindowAndClearsTheNotice) {
  Agent a;
  a.os.ClearTimeline();
  a.os.SendAt(a.os.elapsed_ms + 50, sv::kWmCloseAgent);
  a.RunAndStop(1000);
  size_t show = IndexOf(a.os, "window.show");
  size_t minimize = IndexOf(a.os, "window.minimize");
  size_t hide = IndexOf(a.os, "window.hide");
  EXPECT_LT(show, minimize);
  EXPECT_LT(minimize, hide);
  EXPECT_EQ(a.os.TimeOf("window.hide") - a.os.TimeOf("window.show"), 1);  // one millisecond after the activation
  EXPECT_EQ(a.os.Events("tray:1|info=").size(), 1u);
}

TEST(Stop, LogOffIsAnOrderlyStop) {
  Agent a;
  a.os.connections = {{"Y:", "\\\\r\\a"}};
  a.form->mapped_drive[0] = "Y:";
  a.os.SendAt(a.os.elapsed_ms + 100, sv::kWmEndSession, 1);
  a.RunAndStop(5000);
  EXPECT_TRUE(a.os.quit_seen);
  EXPECT_EQ(a.os.Events("tray:2|").size(), 1u);
  EXPECT_EQ(a.os.Events("wnet.cancel:Y:").size(), 1u);
}

TEST(WaitPumping, DropsPostedMessagesAndTimerTicks) {
  Agent a;
  a.form->TrayIconUpdate(sv::kNimModify, "notice");  // starts Timer2 (2500 ms)
  a.os.ClearTimeline();
  a.os.PostMessage(a.form->Handle(), sv::kWmTrayNotify, 0, sv::kWmRButtonUp);
  uint64_t start = a.os.elapsed_ms;
  a.form->WaitPumping(3000);
  EXPECT_GT(a.os.elapsed_ms - start, 3000u);
  EXPECT_TRUE(a.os.Events("menu:").empty());   // the click was removed unhandled
  EXPECT_TRUE(a.os.Events("tray:").empty());   // Timer2's tick was removed unhandled
  EXPECT_TRUE(a.form->Timer2.Enabled());
  EXPECT_FALSE(a.os.RunFor(1));  // nothing of it comes back afterwards
  EXPECT_TRUE(a.os.Events("menu:").empty());
}

TEST(WaitPumping, DeliversSentMessagesAndKeepsTheStop) {
  struct Case {
    const char* name;
    bool sent;
  } cases[] = {{"close message sent by another process", true}, {"close message posted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.os.ClearTimeline();
    uint64_t at = a.os.elapsed_ms + 300;
    if (c.sent)
      a.os.SendAt(at, sv::kWmCloseAgent);
    else
      a.os.At(at, [&a] { a.os.PostMessage(a.form->Handle(), sv::kWmCloseAgent, 0, 0); });
    a.form->WaitPumping(1000);
    // A sent message runs its handler inside the wait; a posted one waits for the loop.
    EXPECT_EQ(a.os.TimeOf("trace:Close UI") >= 0, c.sent);
    EXPECT_TRUE(a.os.RunFor(100)) << "the stop request was lost";
    EXPECT_EQ(a.os.Traces(), std::vector<std::string>{"Close UI"});
  }
}

// A close message posted to the thread, not to the agent's window, never
// reaches the window procedure in the main loop: the wait does not make it one.
TEST(WaitPumping, ACloseMessageForNoWindowDoesNotStopTheAgent) {
  Agent a;
  a.os.ClearTimeline();
  a.os.At(a.os.elapsed_ms + 300, [&a] { a.os.PostMessage(0, sv::kWmCloseAgent, 0, 0); });
  a.form->WaitPumping(1000);
  EXPECT_FALSE(a.os.RunFor(100));
  EXPECT_TRUE(a.os.Events("post:main").empty());
  EXPECT_TRUE(a.os.Traces().empty());
}

TEST(WaitPumping, LastsItsFullDurationAcrossTheTickCounterWrap) {
  Agent a;
  a.os.tick_base = 0xFFFFFFFFu - 200 - static_cast<uint32_t>(a.os.elapsed_ms);
  uint64_t start = a.os.elapsed_ms;
  a.form->WaitPumping(1000);
  EXPECT_GE(a.os.elapsed_ms - start, 1000u);
  EXPECT_LE(a.os.elapsed_ms - start, 1002u);
}

TEST(Trace, PayloadIs255BytesCutAfter254Characters) {
  fake::FakePlatform os;
  struct Case {
    size_t length;
    size_t sent;
  } cases[] = {{0, 0}, {10, 10}, {254, 254}, {255, 254}, {300, 254}};
  for (const Case& c : cases) {
    os.copydata.clear();
    Trace(std::string(c.length, 'a'));
    ASSERT_EQ(os.copydata.size(), 1u);
    const auto& p = os.copydata[0];
    ASSERT_EQ(p.size(), 255u);
    for (size_t i = 0; i < 255; ++i) ASSERT_EQ(p[i], i < c.sent ? 'a' : 0) << c.length << " at " << i;
  }
  os.viewer_present = false;
  os.copydata.clear();
  Trace("nobody listens");
  EXPECT_TRUE(os.copydata.empty());
}

// The start-up reads [Settings] from Shelvar.ini beside the program, also when
// the language texts come from the Korean file.
TEST(Settings, StartUpTakesTheSectionOfShelvarIni) {
  const AgentSettings defaults = Settings();
  for (uint16_t language : {uint16_t{0x0409}, uint16_t{0x0412}}) {
    SCOPED_TRACE(language);
    test::Agent a(true, false);
    a.os.ui_language = language;
    a.os.SetLanguageFile(test::kExeDir, "Shelvar_Korean.ini", "Korean", test::kEnglish);
    const std::string ini = test::kExeDir + "\\Shelvar.ini";
    a.os.ini[ini]["Settings"]["packet_key"] = "zyxwvutsrqponmlkjihgfedcba987654";
    a.os.ini[ini]["Settings"]["default_router_ipaddr"] = "10.9.8.7";
    a.Create();
    EXPECT_EQ(Settings().packet_key, "zyxwvutsrqponmlkjihgfedcba987654");
    EXPECT_EQ(Settings().default_router_ipaddr, "10.9.8.7");
    Settings() = defaults;
  }
}

TEST(Settings, IniOverridesOnlyWellFormedValues) {
  fake::FakePlatform os;
  const AgentSettings defaults = Settings();
  const std::string ini = test::kExeDir + "\\Shelvar.ini";
  // A key the router could not share: the built-in one stays.
  const char* badKeys[] = {
      "short",
      "0123456789abcdefghijklmnopqrstuvw",  // 33 characters
      "0123456789ABCDEFGHIJKLMNOPQRSTUV",   // upper case
      "0123456789abcdefghijklmnopqrstu!",
  };
  for (const char* key : badKeys) {
    SCOPED_TRACE(key);
    os.ClearTimeline();
    os.ini[ini]["Settings"]["packet_key"] = key;
    os.ini[ini]["Settings"]["default_router_ipaddr"] = "10.0.0.300";
    LoadSettings(ini);
    EXPECT_EQ(Settings().packet_key, defaults.packet_key);
    EXPECT_EQ(Settings().default_router_ipaddr, defaults.default_router_ipaddr);
    EXPECT_EQ(os.Traces().size(), 2u);
  }
  os.ini[ini]["Settings"]["packet_key"] = "0123456789abcdefghijklmnopqrstuv";
  os.ini[ini]["Settings"]["default_router_ipaddr"] = "10.1.2.3";
  LoadSettings(ini);
  EXPECT_EQ(Settings().packet_key, "0123456789abcdefghijklmnopqrstuv");
  EXPECT_EQ(Settings().default_router_ipaddr, "10.1.2.3");
  Settings() = defaults;
}

TEST(Stop, ALogOffDuringAConnectLeavesNoDriveAndAnEmptyList) {
  // The log-off comes while slot 0's connect waits, or inside the connect
  // call itself; slot 1 is listed too and must never be connected.
  struct Case {
    const char* when;
    bool duringCall;
  } cases[] = {{"during the wait after the connect", false}, {"during the connect call", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Agent a;
    TMainForm& f = *a.form;
    a.os.ClearTimeline();
    f.usb_device[0] = "photos";
    f.usb_device[1] = "music";
    size_t stopAt = 0;
    auto logOff = [&] {
      stopAt = a.os.timeline.size();
      vcl::Message m;
      m.hwnd = f.Handle();
      m.msg = sv::kWmEndSession;
      m.wParam = 1;
      f.WndProc(m);
    };
    if (c.duringCall)
      a.os.script.When("WNetAddConnection2", a.os.script.Count("WNetAddConnection2") + 1, logOff);
    else
      a.os.At(a.os.elapsed_ms + 300, logOff);
    f.Timer5Timer();
    EXPECT_TRUE(f.stopping);
    EXPECT_EQ(a.os.Events("wnet.add:").size(), 1u);
    EXPECT_TRUE(a.os.connections.empty());
    EXPECT_TRUE(a.os.remembered.empty());
    EXPECT_EQ(a.os.RegString("Software\\Tarnic\\Shelvar", "used_latter"), "");
    const std::string notice = "tray:1|info=";
    for (size_t i = stopAt; i < a.os.timeline.size(); ++i) {
      const std::string& e = a.os.timeline[i].what;
      EXPECT_FALSE(e.rfind(notice, 0) == 0 && e.size() > notice.size()) << e;
    }
    for (uint32_t timer = 1; timer <= 5; ++timer) EXPECT_FALSE(a.os.TimerRunning(timer)) << timer;
  }
}

TEST(Stop, EveryWayToStopStopsTheTimersFirst) {
  struct Case {
    const char* way;
    std::function<void(Agent&)> stop;
  } cases[] = {
      {"close message", [](Agent& a) { a.os.SendAt(a.os.elapsed_ms + 10, sv::kWmCloseAgent); }},
      {"exit command", [](Agent& a) { a.os.At(a.os.elapsed_ms + 10, [&a] { a.form->Shutdown1Click(); }); }},
      {"quit during a wait", [](Agent& a) {
         a.os.At(a.os.elapsed_ms + 10, [&a] {
           a.os.At(a.os.elapsed_ms + 5, [&a] { a.os.PostQuitMessage(); });
           a.form->WaitPumping(100);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Agent a;
    c.stop(a);
    a.os.RunFor(50);
    EXPECT_TRUE(a.form->stopping);
    for (uint32_t timer = 1; timer <= 5; ++timer) EXPECT_FALSE(a.os.TimerRunning(timer)) << timer;
  }
}

namespace {

const char kAgentKey[] = "Software\\Tarnic\\Shelvar";

// Y: has a document open on it, X: has nothing open; both are the agent's.
void TwoDrivesOnThePC(fake::FakePlatform& os) {
  os.connections = os.remembered = {{"Y:", "\\\\r\\photos"}, {"X:", "\\\\r\\music"}};
  os.drive_mask |= (1u << ('Y' - 'A')) | (1u << ('X' - 'A'));
  os.files_open = {"Y:"};
  os.SetRegString(kAgentKey, "used_latter", "Y:X:");
  os.SetRegString(kAgentKey, "used_latter_path", "X:\\\\r\\music|Y:\\\\r\\photos");
}

// Slots 0 and 1 hold them, and the router still lists both shares.
void TwoDrives(Agent& a) {
  TwoDrivesOnThePC(a.os);
  TMainForm& f = *a.form;
  f.usb_device[0] = f.last_device[0] = "photos";
  f.mapped_drive[0] = "Y:";
  f.mapped_path[0] = "\\\\r\\photos";
  f.usb_device[1] = f.last_device[1] = "music";
  f.mapped_drive[1] = "X:";
  f.mapped_path[1] = "\\\\r\\music";
}

}  // namespace

// A stop never breaks an open file: every way to stop cancels without force,
// and the drive that refuses stays connected and listed, named once.
TEST(Stop, EveryStopLetsOpenFilesBe) {
  struct Case {
    const char* way;
    std::function<void(Agent&)> stop;
    size_t refusals = 1;  // ERROR_OPEN_FILES lines: the stop's own, and the question's
  } cases[] = {
      {"exit command", [](Agent& a) { a.os.At(a.os.elapsed_ms + 10, [&a] { a.form->Shutdown1Click(); }); }},
      {"close message", [](Agent& a) { a.os.SendAt(a.os.elapsed_ms + 10, sv::kWmCloseAgent); }},
      {"log-off", [](Agent& a) { a.os.SendAt(a.os.elapsed_ms + 10, sv::kWmEndSession, 1); }},
      {"executable gone", [](Agent& a) { a.os.files.clear(); }},
      {"close message while the open-files question is up", [](Agent& a) {
         a.os.modal_ms = 3000;
         a.os.At(a.os.elapsed_ms + 10, [&a] {
           a.os.SendAt(a.os.elapsed_ms + 4000, sv::kWmCloseAgent);
           a.form->ConfirmRemove(0);
         });
       }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Agent a;
    TwoDrives(a);
    a.os.ClearTimeline();
    c.stop(a);
    a.RunAndStop(60000);
    EXPECT_TRUE(a.os.quit_seen);
    for (const std::string& e : a.os.Events("wnet.cancel:")) EXPECT_EQ(e.find("force=1"), std::string::npos) << e;
    EXPECT_EQ(a.os.connections, (std::map<std::string, std::string>{{"Y:", "\\\\r\\photos"}}));
    EXPECT_EQ(a.os.RegString(kAgentKey, "used_latter"), "Y:");
    EXPECT_EQ(a.os.RegString(kAgentKey, "used_latter_path"), "Y:\\\\r\\photos");
    const auto traces = a.os.Traces();
    EXPECT_EQ(static_cast<size_t>(std::count(traces.begin(), traces.end(), "ERROR_OPEN_FILES")), c.refusals);
    EXPECT_TRUE(a.os.Events("sock.send").empty()) << "the router was told of a removal";
  }
}

// The stop waits for the shell to hear of the drives that went, after them.
TEST(Stop, TheShellHearsOfEveryDriveBeforeTheProcessEnds) {
  Agent a;
  TwoDrives(a);
  a.os.files_open.clear();
  a.os.ClearTimeline();
  a.os.SendAt(a.os.elapsed_ms + 10, sv::kWmCloseAgent);
  a.RunAndStop(5000);
  auto notes = a.os.Events("drive.");
  EXPECT_EQ(notes, (std::vector<std::string>{"drive.removed:Y:", "drive.removed:X:", "drive.flush:2000"}));
  EXPECT_LT(IndexOf(a.os, "drive.flush:"), IndexOf(a.os, "window.destroy"));
}

// The clean-up at start-up does not force either: a drive the last run left
// with a file open stays listed, and when the router lists its share the
// slot takes that very drive over.
TEST(StartUp, TheCleanUpKeepsADriveWithOpenFilesAndItsSlotTakesItOver) {
  Agent a(true, false);
  TwoDrivesOnThePC(a.os);
  a.os.SetRegString(kAgentKey, "used_latter", "Y:X:Q");  // a malformed piece: the list is rewritten at once
  a.Create();
  EXPECT_EQ(a.os.Events("wnet.cancel:"),
            (std::vector<std::string>{"wnet.cancel:Y:|flags=1|force=0", "wnet.cancel:X:|flags=1|force=0"}));
  EXPECT_EQ(a.os.connections, (std::map<std::string, std::string>{{"Y:", "\\\\r\\photos"}}));
  EXPECT_EQ(a.os.RegString(kAgentKey, "used_latter"), "Y:");
  EXPECT_EQ(a.os.RegString(kAgentKey, "used_latter_path"), "Y:\\\\r\\photos");

  TMainForm& f = *a.form;
  std::strcpy(f.router_info.router_ipaddr, "r");
  f.usb_device[2] = "music";   // another share: connected anew
  f.usb_device[4] = "photos";  // the share Y: connects: taken over
  a.os.ClearTimeline();
  f.Timer5Timer();
  EXPECT_EQ(a.os.Events("trace:Drive Y:"),
            (std::vector<std::string>{"trace:Drive Y: connects \\\\r\\photos already: taken over"}));
  EXPECT_EQ(a.os.Events("wnet.add:").size(), 1u);
  EXPECT_EQ(a.os.Events("wnet.add:").front().rfind("wnet.add:Z:|\\\\r\\music|", 0), 0u);
  EXPECT_EQ(f.mapped_drive[4], "Y:");
  EXPECT_EQ(f.last_device[4], "photos");
  EXPECT_TRUE(f.MenuItem4.Visible);
  EXPECT_EQ(f.MenuItem4.Caption, "Remove Y:");
  EXPECT_TRUE(f.left_behind.empty());
  EXPECT_EQ(a.os.RegString(kAgentKey, "used_latter"), "Y:Z:");
  // Nothing more happens to it at the next tick.
  a.os.ClearTimeline();
  f.Timer5Timer();
  EXPECT_TRUE(a.os.Events("wnet.").empty());
}

// Without its window the agent cannot work: it says so and ends.
TEST(StartUp, NoWindowShowsTheErrorAndEnds) {
  fake::FakePlatform os;
  os.SetLanguageFile(test::kExeDir, "Shelvar.ini", "English", test::kEnglish);
  os.script.Always("CreateWindowEx", 8);  // ERROR_NOT_ENOUGH_MEMORY
  EXPECT_EQ(ShelvarMain(os), 0);
  EXPECT_EQ(os.Events("msgbox:"),
            (std::vector<std::string>{"msgbox:Shelvar cannot create its main window.|Shelvar|0x10"}));
  EXPECT_TRUE(os.Events("timer.on").empty());
  EXPECT_TRUE(os.Events("tray:").empty());
  EXPECT_TRUE(os.Events("post:").empty());
  EXPECT_TRUE(os.Events("mutex.").empty());
}

// The texts added after the first six: empty or missing, English stands in;
// the removal question is never an empty box.
TEST(Language, EmptyLaterTextsFallBackToEnglish) {
  Agent a(false, false);
  std::vector<std::string> texts = test::kEnglish;
  texts[5] = "";
  texts.resize(12, "");
  a.os.SetLanguageFile(test::kExeDir, "Shelvar.ini", "English", texts);
  a.Create();
  TMainForm& f = *a.form;
  for (const std::string* t : {&f.lang_text_6, &f.lang_text_7, &f.lang_text_8, &f.lang_text_9, &f.lang_text_10,
                               &f.lang_text_11, &f.lang_text_12})
    EXPECT_FALSE(t->empty());
  EXPECT_EQ(f.lang_text_6, "Safely remove this USB drive from the router?");
  EXPECT_EQ(f.lang_text_7, "Files are open on this drive. Remove it anyway?");
}
