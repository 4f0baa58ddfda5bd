// The poll and reconcile timers: the slot state table, the name cut, the
// disconnect-all, forgotten letters and the stop when the executable is gone.
#include <gtest/gtest.h>

#include <cstring>

#include "app/settings.h"
#include "platform/codes.h"
#include "unit/agent_fixture.h"
#include "unit/discovery_fixture.h"

using test::Agent;

namespace {

struct Reconcile : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  void SetUp() override {
    std::strcpy(f.router_info.router_ipaddr, "10.1.2.3");
    os.ClearTimeline();
  }
  // Makes a slot look connected in every place the agent checks: the slot's drive and path, the
  // fake connection, the drive's bit in the mask (A is bit 0, so Y: is bit 24) and the used_latter
  // list.
  void Connected(unsigned slot, const std::string& drive) {
    f.mapped_drive[slot] = drive;
    f.mapped_path[slot] = "\\\\10.1.2.3\\x";
    os.connections[drive] = "\\\\10.1.2.3\\x";
    os.drive_mask |= 1u << (drive[0] - 'A');
    os.SetRegString("Software\\Tarnic\\Shelvar", "used_latter",
                    os.RegString("Software\\Tarnic\\Shelvar", "used_latter") + drive);
  }
  // Connects, cancels and the change line, in order, in short form.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const std::string& e : os.Events()) {
      // The substr offsets skip the prefixes: 9 characters for "wnet.add:", 12 for "wnet.cancel:"
      // and 6 for "trace:".
      if (e.rfind("wnet.add:", 0) == 0)
        out.push_back("add " + e.substr(9, e.find("|user=") - 9));
      else if (e.rfind("wnet.cancel:", 0) == 0)
        out.push_back("cancel " + e.substr(12, e.find('|') - 12));
      else if (e.rfind("trace:disk chage", 0) == 0)
        out.push_back(e.substr(6));
    }
    return out;
  }
};

}  // namespace

TEST_F(Reconcile, Timer5ActsOnEachSlotByItsState) {
  struct Case {
    const char* row;
    std::string name, drive, last;
    uint32_t cancelResult;
    std::vector<std::string> actions;
  } cases[] = {
      {"idle", "", "", "", 0, {}},
      {"idle, stale last", "", "", "Old", 0, {}},
      {"vanished", "", "Y:", "Photos", 0, {"cancel Y:"}},
      {"new", "Photos", "", "", 0, {"add Z:|\\\\10.1.2.3\\Photos"}},
      {"new, same last", "Photos", "", "Photos", 0, {"add Z:|\\\\10.1.2.3\\Photos"}},
      {"connected", "Photos", "Y:", "Photos", 0, {}},
      {"connected, no last", "Photos", "Y:", "", 0, {}},
      // A successful change disconnect empties the name: the new share waits for the next reply.
      {"changed", "Music", "Y:", "Photos", 0, {"cancel Y:", "disk chage, remove disk Y:"}},
      {"changed, cancel fails", "Music", "Y:", "Photos", sv::kErrorDeviceInUse,
       {"cancel Y:", "disk chage, remove disk Y:"}},
      {"changed, drive forgotten", "Music", "", "Photos", sv::kErrorNotConnected,
       {"cancel ", "disk chage, remove disk ", "add Z:|\\\\10.1.2.3\\Music"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    os.connections.clear();
    os.remembered.clear();
    // Mask 0x4 has only bit 2 (C:) set, so Z: is free, and each add in the table expects Z:.
    os.drive_mask = 0x4;
    os.script = {};
    // Every cancel in the row returns cancelResult, so failing cancels are covered too.
    os.script.Always("WNetCancelConnection2", c.cancelResult);
    f.usb_device[4] = c.name;
    f.last_device[4] = c.last;
    f.mapped_drive[4].clear();
    f.mapped_path[4].clear();
    if (!c.drive.empty()) Connected(4, c.drive);
    os.ClearTimeline();
    // Each row is a single tick. A name with no drive adds, a drive with no name cancels, and a
    // name different from last cancels with the change line and does not add in the same tick.
    f.Timer5Timer();
    EXPECT_EQ(Actions(), c.actions);
  }
}

TEST_F(Reconcile, TheRemotePathFallsBackToTheDefaultRouterAddress) {
  f.router_info.router_ipaddr[0] = '\0';
  f.usb_device[0] = "Photos";
  // Edit3 still holds Q:, but the add still uses Z:.
  f.Edit3.Text = "Q:";  // left by an earlier operation: a fresh letter is chosen
  f.Timer5Timer();
  // With an empty router address the default from Settings is used, and Edit1 receives the same
  // UNC path.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"add Z:|\\\\" + Settings().default_router_ipaddr + "\\Photos"}));
  EXPECT_EQ(f.Edit1.Text, "\\\\" + Settings().default_router_ipaddr + "\\Photos");
}

TEST_F(Reconcile, OnlyTrailingBlanksAreCutWithinThe32CharacterField) {
  struct Case {
    std::string listed, cut;
  } cases[] = {
      {"PHOTO   ", "PHOTO"},
      {"  MY DISK  ", "  MY DISK"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 6", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    os.connections.clear();
    os.remembered.clear();
    os.drive_mask = 0x4;
    f.usb_device[1] = c.listed;
    f.last_device[1].clear();
    f.mapped_drive[1].clear();
    os.ClearTimeline();
    f.Timer5Timer();
    EXPECT_EQ(f.usb_device[1], c.cut);
    // last_device gets the cut name as well, so the next tick compares like with like.
    EXPECT_EQ(f.last_device[1], c.cut);
    EXPECT_EQ(Actions(), (std::vector<std::string>{"add Z:|\\\\10.1.2.3\\" + c.cut}));
  }
}

TEST_F(Reconcile, ANameOfBlanksOnlyCountsAsNoShare) {
  Connected(1, "Y:");
  f.usb_device[1] = "    ";
  // Blanks cut down to "" leave a drive with no name. The cancel comes only on the second tick,
  // which sees the slot as vanished.
  f.Timer5Timer();
  EXPECT_EQ(f.usb_device[1], "");
  EXPECT_EQ(f.mapped_drive[1], "Y:");  // vanished only at the next tick
  EXPECT_TRUE(Actions().empty());
  f.Timer5Timer();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"cancel Y:"}));
}

TEST_F(Reconcile, Timer5StopsTheAgentAfterItsSlotsWhenTheExecutableIsGone) {
  Connected(0, "Y:");
  // Removing every file also removes the module path; the slot's cancel is expected before
  // quit.post.
  os.files.clear();
  f.Timer5Timer();
  std::vector<std::string> order;
  for (const std::string& e : os.Events())
    if (e.rfind("wnet.cancel", 0) == 0 || e == "quit.post") order.push_back(e.substr(0, e.find(':')));
  EXPECT_EQ(order, (std::vector<std::string>{"wnet.cancel", "quit.post"}));

  // Putting the executable back means the next tick posts no quit.
  os.files.insert(os.module_path);
  os.ClearTimeline();
  f.Timer5Timer();
  EXPECT_TRUE(os.Events("quit.post").empty());
}

TEST_F(Reconcile, Timer1DisconnectsEveryDriveOneSecondApartWhenNothingIsListed) {
  Connected(20, "X:");
  Connected(1, "Z:");
  Connected(5, "Y:");
  // With nothing listed, Timer1 clears remove_req and cancels in slot order, so slots 1, 5 and 20
  // give Z:, Y: and X:. Each cancel, the last included, is followed by a one-second wait, and the
  // recorded list ends empty.
  f.remove_req = 1;
  f.Timer1Timer();
  EXPECT_EQ(f.remove_req, 0);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"cancel Z:", "cancel Y:", "cancel X:"}));
  std::vector<uint64_t> times;
  for (const fake::Event& e : os.timeline)
    if (e.what.rfind("wnet.cancel:", 0) == 0) times.push_back(e.t);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(static_cast<double>(times[1] - times[0]), 1000, 2);
  EXPECT_NEAR(static_cast<double>(times[2] - times[1]), 1000, 2);
  EXPECT_NEAR(static_cast<double>(os.elapsed_ms - times[2]), 1000, 2);
  for (unsigned slot : {1u, 5u, 20u}) EXPECT_EQ(f.mapped_drive[slot], "");
  EXPECT_EQ(os.RegString("Software\\Tarnic\\Shelvar", "used_latter"), "");
}

TEST_F(Reconcile, Timer1KeepsDrivesWhileAnyShareIsListed) {
  Connected(1, "Z:");
  // One listed share in any slot is enough to keep every drive.
  f.usb_device[7] = "Other";
  f.Timer1Timer();
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(f.mapped_drive[1], "Z:");
}

TEST_F(Reconcile, Timer1QuietlyForgetsADriveWhoseLetterHasGone) {
  Connected(2, "Y:");
  Connected(3, "X:");
  f.usb_device[2] = f.last_device[2] = "Photos";
  f.usb_device[3] = f.last_device[3] = "Music";
  f.MenuItem2.Visible = true;
  // Clearing Y:'s bit makes the drive look gone; Timer1 then clears only that slot's drive, makes
  // no network, tray or registry call, and traces only Sel_Result lines.
  os.drive_mask &= ~(1u << ('Y' - 'A'));  // the user cut Y: outside the agent
  const size_t before = os.Traces().size();
  f.Timer1Timer();
  EXPECT_EQ(f.mapped_drive[2], "");
  EXPECT_EQ(f.mapped_drive[3], "X:");
  EXPECT_EQ(f.usb_device[2], "Photos");
  EXPECT_EQ(f.last_device[2], "Photos");
  EXPECT_TRUE(f.MenuItem2.Visible);
  EXPECT_TRUE(os.Events("wnet.").empty());
  EXPECT_TRUE(os.Events("tray:").empty());
  EXPECT_TRUE(os.Events("reg.").empty());
  for (size_t i = before; i < os.Traces().size(); ++i) EXPECT_EQ(os.Traces()[i].rfind("Sel_Result", 0), 0u);
  // The next reconcile connects the still-listed share afresh.
  os.ClearTimeline();
  f.Timer5Timer();
  // The names were kept, so the next reconcile treats Photos as new and maps it to the free letter
  // Z:.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"add Z:|\\\\10.1.2.3\\Photos"}));
}

// The two periods bound how fast a listed share gets its letter: the poll
// every 5 s, the reconcile every 4 s, each counted from its timer's start.
TEST(ReconcilePeriods, PollEveryFiveSecondsReconcileEveryFour) {
  Agent a;
  // One adapter with an address lets the agent start its timers.
  a.os.adapters = {test::MakeAdapter({{"192.168.1.10", "255.255.255.0"}})};
  const int64_t poll_on = a.os.TimeOf("timer.on:1");
  const int64_t reconcile_on = a.os.TimeOf("timer.on:5");
  ASSERT_GE(poll_on, 0);
  ASSERT_GE(reconcile_on, 0);
  // The executable goes just after the first reconcile: the next one stops the agent.
  a.os.At(static_cast<uint64_t>(reconcile_on) + 4500, [&] { a.os.files.erase(a.os.module_path); });
  a.RunAndStop(30000);
  const int64_t send = a.os.TimeOf("sock.send:");
  ASSERT_GE(send, 0);
  // The first poll tick sends on the socket about 5 s after the poll timer starts.
  EXPECT_GE(send - poll_on, 5000);
  EXPECT_LT(send - poll_on, 5100);
  ASSERT_TRUE(a.os.quit_seen);
  // The "tray:2|" event marks when the agent stops.
  const int64_t stop = a.os.TimeOf("tray:2|");
  ASSERT_GE(stop, 0);
  EXPECT_GE(stop - reconcile_on, 8000);
  EXPECT_LT(stop - reconcile_on, 8100);
}
