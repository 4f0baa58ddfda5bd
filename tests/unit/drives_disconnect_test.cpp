// Disconnecting a slot's drive and the user's removal from the tray menu.
#include <gtest/gtest.h>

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
    os.connections = {{"Y:", "\\\\192.168.7.1\\Photos"}};
    os.drive_mask = 0x01000004;
    os.SetRegString(kKey, "used_latter", "Z:Y:");
    f.usb_device[3] = f.last_device[3] = "Photos";
    f.mapped_drive[3] = "Y:";
    f.MenuItem3.Visible = true;
    f.router_info.savely_removed[3] = '1';
    os.ClearTimeline();
  }
  void Aim(const std::string& drive) { f.cur_drive = f.Edit3.Text = drive; }
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const std::string& e : os.Events())
      if (e.rfind("wnet.", 0) == 0 || e.rfind("tray:", 0) == 0 || e.rfind("trace:Remove", 0) == 0 ||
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

TEST_F(Disconnect, AFailedCancelIsTracedAfterTheNoticeAndChangesNothing) {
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
    std::vector<std::string> expected = {"wnet.cancel:Y:|flags=1|force=1", "tray:1|info=Drive removed (Y:)"};
    if (c.trace) expected.push_back(std::string("trace:") + c.trace);
    EXPECT_EQ(Steps(), expected);
    EXPECT_EQ(f.cur_drive, "Y:");
    ExpectSlotKept();
  }
}

TEST_F(Disconnect, ConfirmedRemovalTellsTheRouterWaitsThenDisconnects) {
  f.router_info.savely_removed[3] = '0';  // the router's flag gives way to the user's removal
  os.adapters = {platform::Adapter{{{"192.168.7.10", "255.255.255.0"}}}};
  std::vector<std::pair<int32_t, int32_t>> requests;  // remove_req, remove_index as each datagram left
  os.on_send = [&](const fake::SentDatagram&) { requests.emplace_back(f.remove_req, f.remove_index); };
  f.ConfirmRemove(3);
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r, std::make_pair(1, 3));
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "msgbox:Remove it?|Tarnic Shelvar|0x40031",
                         "wnet.cancel:Y:|flags=1|force=1",
                         "tray:1|info=Drive removed (Y:)",
                         "trace:Remove Device Success! Y:",
                         "reg.set:used_latter=Z:",
                     }));
  EXPECT_EQ(f.remove_req, 1);
  EXPECT_EQ(f.remove_index, 3);
  EXPECT_EQ(f.router_info.savely_removed[3], '1');
  EXPECT_GE(os.TimeOf("wnet.cancel:") - os.TimeOf("msgbox:"), 2000);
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

TEST_F(Disconnect, RemovalUsesTheDriveTheSlotHoldsAfterTheAnswer) {
  // While the box is open the router stops listing the share and a reconcile
  // tick disconnects it; the confirmed removal then has no drive to name.
  os.modal_ms = 500;
  os.At(os.elapsed_ms + 100, [&] {
    f.usb_device[3].clear();
    f.Timer5Timer();
  });
  f.ConfirmRemove(3);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "msgbox:Remove it?|Tarnic Shelvar|0x40031",
                         "wnet.cancel:Y:|flags=1|force=1",
                         "tray:1|info=Drive removed (Y:)",
                         "trace:Remove Device Success! Y:",
                         "reg.set:used_latter=Z:",
                         "wnet.cancel:|flags=1|force=1",
                         "trace:ERROR_NOT_CONNECTED",
                     }));
  EXPECT_EQ(f.remove_req, 1);
  EXPECT_GE(os.TimeOf("wnet.cancel:|") - os.TimeOf("msgbox:"), 2500);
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
    EXPECT_EQ(os.Events("wnet.cancel:"), (std::vector<std::string>{"wnet.cancel:X:|flags=1|force=1"}));
  }
  EXPECT_EQ(f.mapped_drive[3], "Y:");
}
