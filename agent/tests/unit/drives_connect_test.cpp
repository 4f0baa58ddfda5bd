// Connecting a listed share: the letter, the credentials, the result codes and
// the order of the success steps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

const std::string kMountPoints = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";

struct Connect : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  void SetUp() override {
    std::strcpy(f.router_info.router_ipaddr, "192.168.7.1");
    std::strcpy(f.router_info.router_name, "Vela");
    f.usb_device[2] = "Photos";
    f.Edit1.Text = "\\\\192.168.7.1\\Photos";
    f.Edit3.Text.clear();
    os.SetRegString(kMountPoints + "##192.168.7.1#Photos", "_LabelFromReg", "Photos on Vela");
    os.ClearTimeline();
  }
  // Time from the connect call to the end of the operation.
  uint64_t TailAfterConnect() const {
    int64_t at = os.TimeOf("wnet.add:");
    return at < 0 ? 0 : os.elapsed_ms - static_cast<uint64_t>(at);
  }
};

}  // namespace

TEST_F(Connect, TakesTheHighestFreeLetterFromZDownToB) {
  struct Case {
    uint32_t mask;
    std::string letter;
  } cases[] = {
      {0x00000004, "Z:"},  // C: only
      {0x03000004, "X:"},  // Z: and Y: present
      {0x02000005, "Y:"},  // A: does not count as taken or free
      {0x03FFFFFD, "B:"},  // all but B:
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    os.drive_mask = c.mask;
    os.connections.clear();
    f.Edit3.Text.clear();
    f.mapped_drive[2].clear();
    f.ConnectShare(2);
    EXPECT_EQ(f.Edit3.Text, c.letter);
    EXPECT_EQ(f.mapped_drive[2], c.letter);
  }
}

// Slot 0's Z: was cancelled outside the agent and the poll has not noticed yet:
// the letter is still slot 0's, so the new share gets Y:, and no two slots ever
// name the same drive.
TEST_F(Connect, ALetterAnotherSlotStillHoldsIsNotGivenAway) {
  os.drive_mask = 0x00000004;  // C: only: Z: is gone from the PC
  f.mapped_drive[0] = "Z:";
  f.ConnectShare(2);
  EXPECT_EQ(f.mapped_drive[2], "Y:");
  EXPECT_EQ(os.Events("wnet.add:Z:").size(), 0u);
}

TEST_F(Connect, NoFreeLetterEndsAtOnceWithoutWaiting) {
  os.drive_mask = 0x03FFFFFE;  // B: to Z: present, A: free
  const uint64_t start = os.elapsed_ms;
  f.ConnectShare(2);
  EXPECT_EQ(os.Traces(), (std::vector<std::string>{"There are not more device latter!"}));
  EXPECT_TRUE(os.Events("wnet.").empty());
  EXPECT_EQ(os.elapsed_ms, start);
  EXPECT_EQ(f.Edit3.Text, "");
  EXPECT_EQ(f.mapped_drive[2], "");
}

TEST_F(Connect, PassesTheRecordsCredentialsAsTextsEvenWhenEmpty) {
  struct Case {
    const char *user, *password, *shown;
  } cases[] = {
      {"", "", "|user=|pw=|"},
      {"", "secret", "|user=|pw=secret|"},
      {"admin", "", "|user=admin|pw=|"},
      {"admin", "secret", "|user=admin|pw=secret|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::strcpy(f.router_info.username, c.user);
    std::strcpy(f.router_info.password, c.password);
    os.script.Always("WNetAddConnection2", sv::kErrorBusy);
    os.ClearTimeline();
    f.Edit3.Text.clear();
    f.ConnectShare(2);
    EXPECT_EQ(os.Events("wnet.add:"),
              (std::vector<std::string>{"wnet.add:Z:|\\\\192.168.7.1\\Photos" + std::string(c.shown) + "flags=0x11"}));
  }
}

TEST_F(Connect, SuccessRunsItsStepsInOrderThenWaitsOneSecond) {
  f.ConnectShare(2);
  std::vector<std::string> steps;
  for (const std::string& e : os.Events())
    if (e.rfind("wnet.", 0) == 0 || e.rfind("reg.set:", 0) == 0 || e.rfind("tray:", 0) == 0 ||
        e.rfind("trace:Add", 0) == 0 || e.rfind("trace:First", 0) == 0)
      steps.push_back(e);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "wnet.add:Z:|\\\\192.168.7.1\\Photos|user=|pw=|flags=0x11",
                       "trace:Add New Device Success!Z:",
                       "reg.set:used_latter=Z:",
                       "reg.set:used_latter_path=Z:\\\\192.168.7.1\\Photos",
                       "trace:First Check Register=Photos on Vela",
                       "tray:1|info=Drive ready (Z:)",
                   }));
  EXPECT_EQ(f.cur_drive, "Z:");
  EXPECT_EQ(f.mapped_drive[2], "Z:");
  EXPECT_EQ(f.last_device[2], "Photos");
  EXPECT_EQ(f.MenuItem2.Caption, "Remove Z:");
  EXPECT_TRUE(f.MenuItem2.Visible);
  EXPECT_FALSE(f.MenuItem1.Visible);
  EXPECT_FALSE(f.MenuItem3.Visible);
  EXPECT_NEAR(static_cast<double>(TailAfterConnect()), 1000, 2);
}

// A router name's control bytes are shown as '?' in the label and in the
// trace lines that read it back; the record keeps them.
TEST_F(Connect, LabelNamesTheRouterOrTarnicVela) {
  struct Case {
    const char *name, *label;
  } cases[] = {
      {"Vela", "Photos on Vela"},
      {"", "Photos on Tarnic Vela"},
      {"Ve\nla\x1b[31m\x7f", "Photos on Ve?la?[31m?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::strcpy(f.router_info.router_name, c.name);
    os.ClearTimeline();
    os.SetRegString(kMountPoints + "##192.168.7.1#Photos", "_LabelFromReg", "");
    f.Edit3.Text.clear();
    f.mapped_drive[2].clear();
    os.connections.clear();
    os.drive_mask = 0x4;
    f.ConnectShare(2);
    EXPECT_EQ(os.RegString(kMountPoints + "##192.168.7.1#Photos", "_LabelFromReg"), c.label);
    EXPECT_EQ(os.Events("trace:Write Check Register="),
              std::vector<std::string>{"trace:Write Check Register=" + std::string(c.label) + ",try_count=1"});
    EXPECT_STREQ(f.router_info.router_name, c.name);
  }
}

TEST_F(Connect, EveryErrorCodeHasItsTraceLineLeavesTheSlotAndWaits) {
  struct Case {
    uint32_t code;
    const char* trace;  // nullptr: none
  } cases[] = {
      {5, "The caller does not have access to the network resource."},
      {1200, "The value specified by lpLocalName is invalid."},
      {67, "The value specified by the lpRemoteName member is not acceptable to any network resource provider, "
           "either because the resource name is invalid, or because the named resource cannot be located."},
      {1206, "The user profile is in an incorrect format."},
      {1204, "The value specified by the lpProvider member does not match any provider."},
      {170, "The router or provider is busy, possibly initializing. The caller should retry."},
      {1223, "The attempt to make the connection was canceled by the user through a dialog box from one of the "
             "network resource providers, or by a called resource."},
      {1205, "The system is unable to open the user profile to process persistent connections."},
      {1208, "A network-specific error occurred. Call the WNetGetLastError function to obtain a description of "
             "the error."},
      {86, "The specified password is invalid and the CONNECT_INTERACTIVE flag is not set."},
      {1203, "The operation cannot be performed because a network component is not started or because a "
             "specified name cannot be used."},
      {1222, "The network is unavailable."},
      {53, nullptr},
      // Last: a refused letter is skipped from then on.
      {85, "The local device specified by the lpLocalName member is already connected to a network resource."},
      {1202, "An entry for the device specified by lpLocalName is already in the user profile."},
  };
  bool refused = false;  // Z: was refused by an earlier case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    f.cur_drive = "Q:";
    f.Edit3.Text.clear();
    f.CheckBox1.Checked = false;
    f.share_trouble = {};
    os.script.Always("WNetAddConnection2", c.code);
    os.ClearTimeline();
    f.ConnectShare(2);
    EXPECT_EQ(os.Traces(), c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
    EXPECT_EQ(f.mapped_drive[2], "");
    EXPECT_EQ(f.last_device[2], "");
    EXPECT_EQ(f.cur_drive, "Q:");
    EXPECT_EQ(f.Edit3.Text, refused ? "Y:" : "Z:");  // kept for the next caller to clear
    refused = refused || c.code == 85;
    EXPECT_FALSE(f.MenuItem2.Visible);
    EXPECT_TRUE(os.Events("reg.").empty());
    // No drive notice; only the causes a user can act on are explained.
    const bool explained = c.code == 86 || c.code == 67 || c.code == 53;
    EXPECT_EQ(os.Events("tray:").size(), explained ? 1u : 0u);
    EXPECT_EQ(f.CheckBox1.Checked, c.code == 86);
    EXPECT_NEAR(static_cast<double>(os.elapsed_ms - os.TimeOf("wnet.add:")), 1000, 2);
  }
}

TEST_F(Connect, BadDeviceTypeCancelsTheLetterJustTriedUnderItsOwnName) {
  os.SetRegString("Software\\Tarnic\\Shelvar", "used_latter", "Y:");
  os.drive_mask = 0x02000004;  // C: and Z:
  f.cur_drive = "Z:";  // left by an earlier connect of another slot
  os.script.Always("WNetAddConnection2", sv::kErrorBadDevType);
  // The provider makes Y: half-way before it answers.
  os.script.When("WNetAddConnection2", os.script.Count("WNetAddConnection2") + 1,
                 [&] { os.UserMaps("Y:", "\\\\192.168.7.1\\Photos", false); });
  f.ConnectShare(2);
  std::vector<std::string> steps;
  for (const std::string& e : os.Events())
    if (e.rfind("wnet.", 0) == 0 || e.rfind("tray:", 0) == 0 || e.rfind("trace:", 0) == 0 || e.rfind("reg.set:", 0) == 0)
      steps.push_back(e);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "wnet.add:Y:|\\\\192.168.7.1\\Photos|user=|pw=|flags=0x11",
                       "trace:The type of local device and the type of network resource do not match.",
                       "wnet.get:Y:",
                       "wnet.cancel:Y:|flags=1|force=0",  // nothing can be open on it yet
                       "tray:1|info=Drive removed (Y:)",
                       "trace:Remove Device Success! Y:",
                       "trace:Open Register used_latter=Y:",
                       "reg.set:used_latter=",
                   }));
  EXPECT_EQ(os.RegString("Software\\Tarnic\\Shelvar", "used_latter"), "");
  EXPECT_EQ(f.mapped_drive[2], "");
  EXPECT_NEAR(static_cast<double>(TailAfterConnect()), 1000, 2);
}

TEST_F(Connect, LettersTheProfileRemembersOrRefusedAreSkipped) {
  os.remembered = {{"Z:", "\\\\nas\\mine"}};  // remembered, not connected now
  f.ConnectShare(2);
  EXPECT_EQ(os.Events("wnet.add:"),
            (std::vector<std::string>{"wnet.add:Y:|\\\\192.168.7.1\\Photos|user=|pw=|flags=0x11"}));
  // X: is remembered too, but in a part of the profile the list did not show.
  f.mapped_drive[2].clear();
  os.script.Always("WNetAddConnection2:X:", sv::kErrorDeviceAlreadyRemembered);
  for (int tick = 0; tick < 2; ++tick) {
    f.mapped_drive[2].clear();
    f.Edit3.Text.clear();
    f.ConnectShare(2);
  }
  const std::vector<std::string> adds = os.Events("wnet.add:");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[1].substr(0, 12), "wnet.add:X:|");
  EXPECT_EQ(adds[2].substr(0, 12), "wnet.add:W:|");
  EXPECT_EQ(f.mapped_drive[2], "W:");
}

TEST_F(Connect, BadDeviceTypeWithNothingLeftBehindCancelsAndAnnouncesNothing) {
  os.script.Always("WNetAddConnection2", sv::kErrorBadDevType);
  for (int tick = 0; tick < 3; ++tick) {
    f.Edit3.Text.clear();
    f.ConnectShare(2);
  }
  EXPECT_TRUE(os.Events("tray:").empty());
  EXPECT_TRUE(os.Events("wnet.cancel:").empty());
  EXPECT_EQ(os.Events("trace:Drive Z: not cancelled").size(), 3u);
}

// A provider that answers ERROR_BAD_DEV_TYPE may have made the letter half-way:
// the agent cancels it only when it is the connection just tried.
TEST_F(Connect, BadDevTypeCancelsOnlyWhatTheAddMade) {
  struct Case {
    const char* during;
    std::function<void()> add;  // what happens to Z: during the add
    bool cancelled;
  } cases[] = {
      {"the add made Z: half-way", [&] { os.UserMaps("Z:", "\\\\192.168.7.1\\Photos", false); }, true},
      {"the same path in another case", [&] { os.UserMaps("Z:", "\\\\192.168.7.1\\PHOTOS", false); }, true},
      {"the user took Z: for another share", [&] { os.UserMaps("Z:", "\\\\nas\\mine"); }, false},
      {"Z: came without a name", [&] { os.drive_mask |= 1u << 25; }, true},
      {"nothing came", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    os.connections.clear();
    os.remembered.clear();
    os.drive_mask = 0x4;
    f.Edit3.Text.clear();
    f.cur_drive = "Q:";
    f.usb_device[2] = "Photos";
    f.share_trouble = {};
    os.script.Next("WNetAddConnection2", 1, sv::kErrorBadDevType);
    os.script.When("WNetAddConnection2", os.script.Count("WNetAddConnection2") + 1, c.add);
    os.ClearTimeline();
    f.ConnectShare(2);
    EXPECT_EQ(os.Events("wnet.cancel:").size(), c.cancelled ? 1u : 0u);
    if (!c.cancelled && os.connections.count("Z:")) EXPECT_EQ(os.connections["Z:"], "\\\\nas\\mine");
    EXPECT_EQ(os.Events("trace:Drive Z: not cancelled").size(), c.cancelled ? 0u : 1u);
    EXPECT_EQ(f.mapped_drive[2], "");
  }
}
