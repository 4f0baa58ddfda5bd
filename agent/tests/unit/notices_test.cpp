// The notices that explain a failure once (the router not heard, a share that
// does not connect, by cause), the back-off of a failing share, and the
// shell's news of each drive that comes and goes.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/codes.h"
#include "unit/discovery_fixture.h"

using test::Agent;
using test::DiscoveryAgent;
using test::ReplyMessage;

namespace {

// Balloon texts shown so far, in order.
std::vector<std::string> Notices(const fake::FakePlatform& os) {
  std::vector<std::string> out;
  for (const auto& [action, r] : os.tray_requests)
    if (!r.szInfo.empty()) out.push_back(r.szInfo);
  return out;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

ReplyMessage Reply() {
  ReplyMessage r;
  r.Address("192.168.1.1").Name("Vela").User("family").Password("pw").Share(0, "Photos");
  return r;
}

}  // namespace

// The language file of the fixture has only the six old texts: the English
// built-in texts stand in.
TEST(RouterNotFound, OneNoticeAfterAMinuteOfSilenceUntilAReplyIsTakenAgain) {
  DiscoveryAgent a;
  const std::string notice = a.form->lang_text_8;
  ASSERT_EQ(notice.rfind("The router does not answer.", 0), 0u);
  auto silentCycles = [&](int n) {
    for (int i = 0; i < n; ++i) a.form->ReceiveAck();
  };
  auto told = [&] { return CountStartingWith(a.os.Traces(), "Router not found"); };

  silentCycles(10);
  // A datagram that is not a trusted reply is no reply either.
  a.AnswerWith(Reply().Address("10.9.9.9").Sealed());
  silentCycles(1);
  a.os.on_send = nullptr;
  EXPECT_EQ(told(), 0u);
  EXPECT_TRUE(Notices(a.os).empty());
  silentCycles(1);
  EXPECT_EQ(told(), 1u);
  EXPECT_EQ(Notices(a.os), std::vector<std::string>{notice});
  EXPECT_FALSE(a.form->Timer2.Enabled()) << "the explanation would be cleared after 2.5 s";
  silentCycles(30);
  EXPECT_EQ(told(), 1u);

  a.AnswerWith(Reply().Sealed());
  silentCycles(1);
  a.os.on_send = nullptr;
  silentCycles(11);
  EXPECT_EQ(told(), 1u);
  silentCycles(1);
  EXPECT_EQ(told(), 2u);
  EXPECT_EQ(Notices(a.os).size(), 2u);
}

TEST(RouterNotFound, CyclesWithoutAnAdapterListSendNothingAndCountNothing) {
  DiscoveryAgent a;
  a.os.script.Always("GetAdaptersInfo", 232);
  for (int i = 0; i < 20; ++i) a.form->ReceiveAck();
  EXPECT_EQ(CountStartingWith(a.os.Traces(), "Router not found"), 0u);
}

namespace {

struct Failing : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  void SetUp() override {
    std::strcpy(f.router_info.router_ipaddr, "10.1.2.3");
    std::strcpy(f.router_info.username, "family");
    std::strcpy(f.router_info.password, "pw");
    f.usb_device[0] = "Photos";
    f.usb_device[1] = "Music";
    os.ClearTimeline();
  }
  void Connect(unsigned slot, uint32_t rc) {
    os.script.Always("WNetAddConnection2", rc);
    f.Edit1.Text = "\\\\10.1.2.3\\" + f.usb_device[slot];
    f.Edit3.Text.clear();
    f.ConnectShare(slot);
  }
};

}  // namespace

TEST_F(Failing, EachCauseIsExplainedInPlainWordsOncePerShare) {
  struct Case {
    uint32_t rc;
    const std::string* text;  // nullptr: a cause the user cannot act on, no notice
  } cases[] = {
      {86, &f.lang_text_9},    {1326, &f.lang_text_9},  {1219, &f.lang_text_10}, {53, &f.lang_text_11},
      {67, &f.lang_text_11},   {1231, &f.lang_text_11}, {384, &f.lang_text_12},  {1272, &f.lang_text_12},
      {0xC000A000, &f.lang_text_12}, {5, nullptr},     {1208, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    os.tray_requests.clear();
    f.share_trouble = {};
    Connect(0, c.rc);
    Connect(0, c.rc);
    if (c.text)
      EXPECT_EQ(Notices(os), std::vector<std::string>{*c.text + " (Photos)"});
    else
      EXPECT_TRUE(Notices(os).empty());
  }
}

TEST_F(Failing, AnotherCauseOrAnotherShareIsToldAndASuccessStartsAfresh) {
  Connect(0, 86);
  Connect(1, 86);   // another share: its own notice
  Connect(0, 53);   // another cause of the same share
  Connect(0, 86);   // told already
  Connect(0, 0);    // connected: everything forgotten
  f.mapped_drive[0].clear();
  Connect(0, 86);
  EXPECT_EQ(Notices(os), (std::vector<std::string>{f.lang_text_9 + " (Photos)", f.lang_text_9 + " (Music)",
                                                   f.lang_text_11 + " (Photos)", f.lang_text_1 + " (Z:)",
                                                   f.lang_text_9 + " (Photos)"}));
  // The trace lines are those of any failing connect.
  EXPECT_EQ(CountStartingWith(os.Traces(), "The specified password is invalid"), 4u);
}

// Timer5 alone: Timer1's second of waiting would drop some of its ticks.
TEST_F(Failing, AFailingShareIsRetriedAtTheNextTickThenDoublingUpToAMinute) {
  f.Timer1.SetEnabled(false);
  f.usb_device[1].clear();
  os.script.Always("WNetAddConnection2", 86);
  os.RunFor(250000);
  std::vector<int64_t> gaps;
  int64_t last = -1;
  for (const auto& e : os.timeline) {
    if (e.what.rfind("wnet.add:", 0) != 0) continue;
    if (last >= 0) gaps.push_back(static_cast<int64_t>(e.t) - last);
    last = static_cast<int64_t>(e.t);
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{4000, 8000, 16000, 32000, 60000, 60000, 60000}));

  // New credentials in the router's record: tried at the next tick.
  os.ClearTimeline();
  std::strcpy(f.router_info.password, "new");
  os.RunFor(4000);
  EXPECT_EQ(os.Events("wnet.add:").size(), 1u);
  EXPECT_EQ(Notices(os).size(), 2u) << "the new record's failure is told afresh";
}

TEST(ShellNews, EachConnectAndDisconnectTellsTheShellAndFailuresDoNot) {
  Agent a;
  TMainForm& f = *a.form;
  std::strcpy(f.router_info.router_ipaddr, "10.1.2.3");
  a.os.SetRegString("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##10.1.2.3#Photos",
                    "_LabelFromReg", "");
  f.usb_device[3] = "Photos";
  f.Edit1.Text = "\\\\10.1.2.3\\Photos";
  f.ConnectShare(3);
  ASSERT_EQ(f.mapped_drive[3], "Z:");
  a.os.script.Always("WNetAddConnection2", sv::kErrorBadNetName);
  f.Edit1.Text = "\\\\10.1.2.3\\Music";
  f.Edit3.Text.clear();
  f.usb_device[4] = "Music";
  f.ConnectShare(4);
  a.os.script.Always("WNetCancelConnection2", sv::kErrorNotConnected);
  f.cur_drive = f.Edit3.Text = "Y:";
  f.DisconnectShare(5);
  a.os.script.Clear("WNetCancelConnection2");
  f.cur_drive = f.Edit3.Text = "Z:";
  f.DisconnectShare(3);
  EXPECT_EQ(a.os.shell_drive_events, (std::vector<std::string>{"drive.added:Z:", "drive.removed:Z:"}));
  // Told once the drive has its label, so Explorer shows the label at once.
  const auto events = a.os.Events();
  const auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("reg.set:_LabelFromReg="), 0);
  EXPECT_LT(at("reg.set:_LabelFromReg="), at("drive.added:Z:"));
}

// A stick that failed until its back-off reached a minute, pulled out and
// plugged in again, is tried at once and explained again.
TEST_F(Failing, TheBackOffEndsWithTheShareListed) {
  f.Timer1.SetEnabled(false);
  f.usb_device[1].clear();
  os.script.Always("WNetAddConnection2", 86);
  os.RunFor(130000);
  ASSERT_GE(f.share_trouble[0].failures, 5u);
  f.usb_device[0].clear();
  os.RunFor(4000);  // a tick that finds the share unlisted
  f.usb_device[0] = "Photos";
  os.ClearTimeline();
  os.tray_requests.clear();
  os.RunFor(4000);
  EXPECT_EQ(os.Events("wnet.add:").size(), 1u);
  EXPECT_EQ(Notices(os), std::vector<std::string>{f.lang_text_9 + " (Photos)"});
}

// A letter refused (85, 1200, 1202) is no failure of the share: the next tick
// tries again, another letter where the letter was taken.
TEST_F(Failing, ALetterRefusalIsRetriedAtTheNextTickWithoutBackOff) {
  struct Case {
    uint32_t rc;
    bool letterSkipped;
  } cases[] = {{sv::kErrorAlreadyAssigned, true}, {sv::kErrorDeviceAlreadyRemembered, true}, {sv::kErrorBadDevice, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    f.share_trouble = {};
    f.Timer1.SetEnabled(false);
    f.usb_device[1].clear();
    f.mapped_drive[0].clear();
    os.script.Clear("WNetAddConnection2").Next("WNetAddConnection2", 3, c.rc);
    os.ClearTimeline();
    os.tray_requests.clear();
    os.RunFor(16000);
    std::vector<std::string> letters;
    for (const std::string& e : os.Events("wnet.add:")) letters.push_back(e.substr(9, 2));
    ASSERT_EQ(letters.size(), 4u) << "one attempt at each of four ticks";
    EXPECT_EQ(letters[1], c.letterSkipped ? "Y:" : "Z:");
    EXPECT_EQ(f.mapped_drive[0], letters[3]);
    EXPECT_TRUE(Notices(os).size() == 1u) << "only the connect notice";
    os.UserCancels(letters[3]);
    os.remembered.clear();
  }
}
