// Disconnecting a slot's drive and the user's removal from the tray menu.
#include <gtest/gtest.h>

#include <functional>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

const char kKey[] = "Software\\Tarnic\\Shelvar";

struct Disconnect : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  // Slot 3 connected as Y: for the share "Photos", recorded after Z:.
  void SetUp() override {
    os.connections = os.remembered = {{"Y:", "\\\\192.168.7.1\\Photos"}};
    os.drive_mask = 0x01000004;
    os.script.Clear("WNetCancelConnection2");
    f.remove_req = 0;
    os.SetRegString(kKey, "used_latter", "Z:Y:");
    f.usb_device[3] = f.last_device[3] = "Photos";
    f.mapped_drive[3] = "Y:";
    f.mapped_path[3] = "\\\\192.168.7.1\\Photos";
    f.MenuItem3.Visible = true;
    f.router_info.savely_removed[3] = '1';
    os.ClearTimeline();
  }
  void Aim(const std::string& drive) { f.cur_drive = f.Edit3.Text = drive; }
  size_t IndexOf(const std::string& prefix) const { return test::IndexOf(os, prefix); }
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const std::string& e : os.Events())
      if ((e.rfind("wnet.", 0) == 0 && e.rfind("wnet.get:", 0) != 0) || e.rfind("tray:", 0) == 0 || e.rfind("trace:Remove", 0) == 0 ||
          e.rfind("trace:ERROR", 0) == 0 || e.rfind("reg.set:", 0) == 0 || e.rfind("msgbox:", 0) == 0)
        out.push_back(e);
    return out;
  }
  void ExpectSlotKept() const {
    EXPECT_EQ(f.usb_device[3], "Photos");
    EXPECT_EQ(f.mapped_drive[3], "Y:");
    EXPECT_TRUE(f.MenuItem3.Visible);
    EXPECT_EQ(os.RegString(kKey, "used_latter"), "Z:Y:");
  }
};

}  // namespace

TEST_F(Disconnect, SuccessCancelsAnnouncesForgetsAndEmptiesTheSlot) {
  Aim("Y:");
  const uint64_t start = os.elapsed_ms;
  f.DisconnectShare(3);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "wnet.cancel:Y:|flags=1|force=1",
                         "tray:1|info=Drive removed (Y:)",
                         "trace:Remove Device Success! Y:",
                         "reg.set:used_latter=Z:",
                     }));
  EXPECT_EQ(f.cur_drive, "");
  EXPECT_EQ(f.usb_device[3], "");
  EXPECT_EQ(f.last_device[3], "");
  EXPECT_EQ(f.mapped_drive[3], "");
  EXPECT_FALSE(f.MenuItem3.Visible);
  EXPECT_EQ(os.elapsed_ms, start);  // no wait of its own
}

TEST_F(Disconnect, TheNoticeDependsOnTheRemovalFlagAndNeedsADrive) {
  struct Case {
    char flag;
    std::string drive;
    const char* notice;  // nullptr: none
  } cases[] = {
      {'1', "Y:", "tray:1|info=Drive removed (Y:)"},
      {'\0', "Y:", "tray:1|info=Drive removed (Y:)"},
      {'0', "Y:", "tray:1|info=Unplugged without removal"},
      {'0', "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.flag) + c.drive);
    os.connections = {{"Y:", "\\\\192.168.7.1\\Photos"}};
    f.router_info.savely_removed[3] = c.flag;
    Aim(c.drive);
    f.Edit3.Text = "Y:";
    os.ClearTimeline();
    f.DisconnectShare(3);
    EXPECT_EQ(os.Events("tray:"), c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
  }
}

TEST_F(Disconnect, AFailedCancelIsTracedOnceAnnouncesNothingAndChangesNothing) {
  struct Case {
    uint32_t code;
    const char* trace;  // nullptr: none
  } cases[] = {
      {1205, "ERROR_CANNOT_OPEN_PROFILE"}, {1206, "ERROR_BAD_PROFILE"}, {1208, "ERROR_EXTENDED_ERROR"},
      {2250, "ERROR_NOT_CONNECTED"},       {2401, "ERROR_OPEN_FILES"},  {2404, "ERROR_DEVICE_IN_USE"},
      {5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    os.script.Always("WNetCancelConnection2", c.code);
    Aim("Y:");
    os.ClearTimeline();
    f.DisconnectShare(3);
    f.DisconnectShare(3);  // the next tick's attempt
    std::vector<std::string> expected = {"wnet.cancel:Y:|flags=1|force=1"};
    if (c.trace) expected.push_back(std::string("trace:") + c.trace);
    expected.push_back("wnet.cancel:Y:|flags=1|force=1");
    EXPECT_EQ(Steps(), expected);
    EXPECT_EQ(f.cur_drive, "Y:");
    ExpectSlotKept();
  }
}

TEST_F(Disconnect, ConfirmedRemovalLetsGoOnThePCThenTellsTheRouterAndWaits) {
  f.router_info.savely_removed[3] = '0';  // the router's flag gives way to the user's removal
  os.adapters = {platform::Adapter{{{"192.168.7.10", "255.255.255.0"}}}};
  std::vector<std::pair<int32_t, int32_t>> requests;  // remove_req, remove_index as each datagram left
  os.on_send = [&](const fake::SentDatagram&) { requests.emplace_back(f.remove_req, f.remove_index); };
  f.ConfirmRemove(3);
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r, std::make_pair(1, 3));
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "msgbox:Remove it?|Tarnic Shelvar|0x40031",
                         "wnet.cancel:Y:|flags=1|force=0",
                         "tray:1|info=Drive removed (Y:)",
                         "trace:Remove Device Success! Y:",
                         "reg.set:used_latter=Z:",
                     }));
  EXPECT_EQ(f.remove_req, 1);
  EXPECT_EQ(f.remove_index, 3);
  EXPECT_EQ(f.router_info.savely_removed[3], '1');
  EXPECT_LT(IndexOf("wnet.cancel:"), IndexOf("sock.send"));
  EXPECT_GE(os.TimeOf("tray:1|info=") - os.TimeOf("wnet.cancel:"), 2000);
  EXPECT_EQ(f.mapped_drive[3], "");
  EXPECT_FALSE(f.MenuItem3.Visible);
}

TEST_F(Disconnect, CancelledRemovalChangesNothing) {
  os.on_message_box = [](const std::string&, const std::string&, uint32_t) { return sv::kIdCancel; };
  const uint64_t start = os.elapsed_ms;
  f.ConfirmRemove(3);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"msgbox:Remove it?|Tarnic Shelvar|0x40031"}));
  EXPECT_TRUE(os.Events("sock.").empty());
  EXPECT_EQ(f.remove_req, 0);
  EXPECT_EQ(f.last_device[3], "Photos");
  EXPECT_EQ(os.elapsed_ms, start);
  ExpectSlotKept();
}

TEST_F(Disconnect, ADriveThatVanishedBeforeTheClickIsStillRemovedAtTheRouter) {
  // The letter went outside the agent and the poll forgot it; the menu still
  // offers the slot's removal. Nothing holds the stick on the PC: the router
  // is told.
  os.UserCancels("Y:");
  f.mapped_drive[3].clear();
  f.ConfirmRemove(3);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "msgbox:Remove it?|Tarnic Shelvar|0x40031",
                         "wnet.cancel:|flags=1|force=0",
                         "trace:ERROR_NOT_CONNECTED",
                     }));
  EXPECT_EQ(f.remove_req, 1);
  EXPECT_LT(IndexOf("wnet.cancel:|"), IndexOf("sock.open"));
}

TEST_F(Disconnect, EachRemovalCommandRemovesItsOwnSlot) {
  for (unsigned slot : {0u, 13u, 25u}) {
    SCOPED_TRACE(slot);
    f.mapped_drive[slot] = "X:";
    os.connections["X:"] = "\\\\192.168.7.1\\Other";
    os.ClearTimeline();
    vcl::TMenuItem* item = f.RemoveItem(slot);
    item->OnClick();
    EXPECT_EQ(f.remove_index, static_cast<int32_t>(slot));
    EXPECT_EQ(f.mapped_drive[slot], "");
    EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:X:|flags=1|force=0"}));
  }
  EXPECT_EQ(f.mapped_drive[3], "Y:");
}

TEST_F(Disconnect, TheUsersOwnMappingOnTheAgentsLetterIsNeverCancelled) {
  // Between two ticks the user cancelled the agent's Y: and mapped Y: to a
  // share of their own; each way the agent lets go of a drive must see that.
  struct Case {
    const char* path;
    std::function<void()> act;
  } cases[] = {
      {"share unlisted", [&] {
         f.usb_device[3].clear();
         f.Timer5Timer();
       }},
      {"router lists nothing", [&] {
         f.usb_device[3].clear();
         f.Timer1Timer();
       }},
      {"user removal", [&] { f.ConfirmRemove(3); }},
      {"orderly stop", [&] { f.FormDestroy(); }},  // last: it ends the agent's work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    os.UserCancels("Y:");
    os.UserMaps("Y:", "\\\\nas\\mine");
    os.ClearTimeline();
    c.act();
    EXPECT_TRUE(os.Events("wnet.cancel:").empty());
    EXPECT_TRUE(os.Events("sock.send").empty());
    EXPECT_EQ(os.connections["Y:"], "\\\\nas\\mine");
    EXPECT_EQ(os.remembered["Y:"], "\\\\nas\\mine");
    EXPECT_EQ(f.mapped_drive[3], "");
    EXPECT_EQ(f.usb_device[3], "");
    EXPECT_FALSE(f.MenuItem3.Visible);
    EXPECT_EQ(os.RegString(kKey, "used_latter"), "Z:");
    EXPECT_TRUE(os.Events("tray:1|info=").empty());
    EXPECT_EQ(os.Events("trace:Drive Y: now connects"),
              (std::vector<std::string>{
                  "trace:Drive Y: now connects \\\\nas\\mine, not \\\\192.168.7.1\\Photos: forgotten, not cancelled"}));
  }
}

TEST_F(Disconnect, TheAgentsOwnPathInAnotherCaseOrNoAnswerIsStillCancelled) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"same share, other case", [&] { os.UserMaps("Y:", "\\\\192.168.7.1\\PHOTOS"); }},
      {"letter connects nothing", [&] { os.UserCancels("Y:"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    os.ClearTimeline();
    Aim("Y:");
    f.DisconnectShare(3);
    EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:Y:|flags=1|force=1"}));
    EXPECT_TRUE(os.Events("trace:Drive Y: now").empty());
  }
}

TEST_F(Disconnect, OpenFilesMakeTheRemovalAskBeforeAnythingIsForcedOrSent) {
  struct Case {
    uint32_t refusal;  // the cancel without force answers this
    int answer;        // to the question about open files
    std::vector<std::string> steps;
    bool removed;
  } cases[] = {
      {sv::kErrorOpenFiles, sv::kIdOk,
       {"msgbox:Remove it?|Tarnic Shelvar|0x40031", "wnet.cancel:Y:|flags=1|force=0", "trace:ERROR_OPEN_FILES",
        "msgbox:Files are open on this drive. Remove it anyway?|Tarnic Shelvar|0x40031",
        "wnet.cancel:Y:|flags=1|force=1", "tray:1|info=Drive removed (Y:)", "trace:Remove Device Success! Y:",
        "reg.set:used_latter=Z:"},
       true},
      {sv::kErrorDeviceInUse, sv::kIdCancel,
       {"msgbox:Remove it?|Tarnic Shelvar|0x40031", "wnet.cancel:Y:|flags=1|force=0", "trace:ERROR_DEVICE_IN_USE",
        "msgbox:Files are open on this drive. Remove it anyway?|Tarnic Shelvar|0x40031"},
       false},
      {sv::kErrorOpenFiles, sv::kIdCancel,
       {"msgbox:Remove it?|Tarnic Shelvar|0x40031", "wnet.cancel:Y:|flags=1|force=0", "trace:ERROR_OPEN_FILES",
        "msgbox:Files are open on this drive. Remove it anyway?|Tarnic Shelvar|0x40031"},
       false},
      // Another failure asks nothing and tells the router nothing.
      {sv::kErrorBadProfile, sv::kIdOk,
       {"msgbox:Remove it?|Tarnic Shelvar|0x40031", "wnet.cancel:Y:|flags=1|force=0", "trace:ERROR_BAD_PROFILE"},
       false},
  };
  os.adapters = {platform::Adapter{{{"192.168.7.10", "255.255.255.0"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    SetUp();
    int boxes = 0;
    os.on_message_box = [&](const std::string&, const std::string&, uint32_t) {
      return ++boxes == 1 ? sv::kIdOk : c.answer;
    };
    os.script.Next("WNetCancelConnection2", 1, c.refusal);
    f.ConfirmRemove(3);
    EXPECT_EQ(Steps(), c.steps);
    if (c.removed) {
      // The router hears of it only after the PC has let go.
      EXPECT_LT(IndexOf("wnet.cancel:Y:|flags=1|force=1"), IndexOf("sock.send"));
      EXPECT_EQ(f.mapped_drive[3], "");
    } else {
      EXPECT_TRUE(os.Events("sock.send").empty());
      EXPECT_EQ(f.remove_req, 0);
      EXPECT_EQ(f.last_device[3], "Photos");
      ExpectSlotKept();
    }
  }
}

// Each box is modal and the timers run while it is open: whatever the slot
// holds when the answer comes, only the drive the user picked is removed, and
// the router is told of it at most once.
TEST_F(Disconnect, ARemovalActsOnThePickedDriveOrOnNothing) {
  const uint64_t kModalMs = 5000;
  struct Case {
    const char* meanwhile;
    int box;            // 1: the removal question, 2: the open-files question
    uint32_t others;    // drives besides Y: that exist (bit per letter)
    const char* taken;  // the letter the new stick gets, or nullptr
  } cases[] = {
      {"another stick in the slot, on another letter", 1, 0x00000004, "Z:"},
      {"another stick in the slot, on the same letter", 1, 0x02000004, "Y:"},
      {"another stick in the slot during the open-files question", 2, 0x02000004, "Y:"},
      {"the slot's share unlisted", 1, 0x00000004, nullptr},
      {"a second removal of the same drive from a nested menu", 1, 0x00000004, nullptr},
      {"a second removal during the open-files question", 2, 0x00000004, nullptr},
  };
  os.adapters = {platform::Adapter{{{"192.168.7.10", "255.255.255.0"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meanwhile);
    SetUp();
    f.Timer1.SetEnabled(false);  // no discovery requests: every datagram sent is a removal request
    os.drive_mask = c.others | 0x01000000;
    os.modal_ms = kModalMs;
    if (c.box == 2) os.files_open = {"Y:"};
    const bool nested = std::string(c.meanwhile).find("second removal") != std::string::npos;
    const uint64_t at = os.elapsed_ms + (c.box == 1 ? 100 : kModalMs + 100);
    os.At(at, [&] {
      if (nested) {
        os.files_open.clear();
        f.ConfirmRemove(3);  // the user picks the same command again and answers OK
        return;
      }
      if (!c.taken) {
        f.usb_device[3].clear();
        f.Timer5Timer();
        return;
      }
      os.SetRegString("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##192.168.1.1#Music",
                      "_LabelFromReg", "");
      // A reply lists Music: one tick lets go of Photos, the next, after the
      // next reply, connects Music.
      f.usb_device[3] = "Music";
      f.Timer5Timer();
      f.usb_device[3] = "Music";
      f.Timer5Timer();
    });
    size_t answered = 0;
    int boxes = 0;
    os.on_message_box = [&](const std::string&, const std::string&, uint32_t) {
      // The outer box answers last: count its answer from there.
      if (++boxes == c.box + (nested ? 1 : 0)) answered = os.timeline.size();
      return sv::kIdOk;
    };
    f.ConfirmRemove(3);
    ASSERT_GT(answered, 0u);
    std::vector<std::string> after;
    for (size_t i = answered; i < os.timeline.size(); ++i) after.push_back(os.timeline[i].what);
    for (const std::string& e : after) {
      EXPECT_NE(e.rfind("wnet.cancel:", 0), 0u) << e;
      EXPECT_NE(e.rfind("sock.send:", 0), 0u) << e;
    }
    EXPECT_EQ(os.Events("sock.send:").size(), nested ? 1u : 0u) << "removal requests";
    EXPECT_EQ(os.Events("trace:Drive Y: (\\\\192.168.7.1\\Photos) changed while the question was up: not removed").size(),
              1u);
    if (c.taken) {
      EXPECT_EQ(os.connections[c.taken], "\\\\192.168.1.1\\Music");
      EXPECT_EQ(f.mapped_drive[3], c.taken);
      EXPECT_EQ(f.last_device[3], "Music");
      EXPECT_TRUE(f.MenuItem3.Visible);
    }
    os.on_message_box = nullptr;
    os.modal_ms = 0;
    os.files_open.clear();
  }
}

// While the open-files question was up the user cut Y: and mapped it to a
// share of their own: OK must not force that.
TEST_F(Disconnect, TheForcedCancelChecksTheLetterAgain) {
  os.files_open = {"Y:"};
  os.modal_ms = 1000;
  int boxes = 0;
  os.on_message_box = [&](const std::string&, const std::string&, uint32_t) {
    if (++boxes == 2) {
      os.UserCancels("Y:");
      os.UserMaps("Y:", "\\\\nas\\mine");
    }
    return sv::kIdOk;
  };
  f.Timer1.SetEnabled(false);
  f.Timer5.SetEnabled(false);
  f.ConfirmRemove(3);
  EXPECT_EQ(boxes, 2);
  EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:Y:|flags=1|force=0"}));
  EXPECT_EQ(os.connections["Y:"], "\\\\nas\\mine");
  EXPECT_TRUE(os.Events("sock.send").empty());
  EXPECT_EQ(f.mapped_drive[3], "");
  EXPECT_EQ(os.RegString(kKey, "used_latter"), "Z:");
}
