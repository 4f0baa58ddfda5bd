// The drive's name in Explorer: _LabelFromReg under the share's MountPoints2 key.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

const std::string kMountPoints = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";
const std::string kShareKey = kMountPoints + "##192.168.7.1#Photos";
const char kValue[] = "_LabelFromReg";
const char kLabel[] = "Photos on Vela";

// The fake keeps key paths in lower case, as the registry ignores case.
std::map<std::string, fake::RegValue>& Key(fake::FakePlatform& os, std::string path) {
  for (char& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // operator[] adds the key when it is absent, so calling Key on its own is enough to make an
  // empty key exist.
  return os.registry[path];
}

struct Label : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  void SetUp() override {
    f.Edit1.Text = "\\\\192.168.7.1\\Photos";
    Key(os, kShareKey);  // Explorer made the key when the share was connected
    // Clearing after setup leaves only the events of the call under test on the timeline.
    os.ClearTimeline();
  }
  // Time is read from the fake platform's elapsed_ms, so any waits inside run are measured on the
  // fake's clock.
  uint64_t Timed(const std::function<void()>& run) {
    const uint64_t start = os.elapsed_ms;
    run();
    return os.elapsed_ms - start;
  }
};

}  // namespace

TEST_F(Label, WritesOnlyWhatDiffersAndReadsBackAfterEachWrite) {
  struct Case {
    const char* name;
    std::string stored;  // "" with missing = true: no value yet
    bool missing;
    int revertedWrites;  // Explorer puts the old value back after this many writes
    std::vector<std::string> traces;
    size_t writes;
  } cases[] = {
      {"already named", kLabel, false, 0, {"First Check Register=Photos on Vela"}, 0},
      {"missing value", "", true, 0,
       {"First Check Register=", "Write Check Register=Photos on Vela,try_count=1"}, 1},
      {"other name", "Photos", false, 0,
       {"First Check Register=Photos", "Write Check Register=Photos on Vela,try_count=1"}, 1},
      {"takes on the second write", "Old", false, 1,
       {"First Check Register=Old", "Write Check Register=Old,try_count=1",
        "Write Check Register=Photos on Vela,try_count=2"},
       2},
      {"never takes", "Old", false, 99,
       {"First Check Register=Old", "Write Check Register=Old,try_count=1", "Write Check Register=Old,try_count=2",
        "Write Check Register=Old,try_count=3"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the key's values between cases lets each row start from its own stored state.
    Key(os, kShareKey).clear();
    if (!c.missing) os.SetRegString(kShareKey, kValue, c.stored);
    int reverts = c.revertedWrites;
    // This hook runs on each registry write and simulates Explorer undoing it, so the read-back
    // after that write still sees the old value.
    os.on_reg_set = [&](const std::string& path, const std::string& name, const std::string&) {
      // The post-decrement compares before counting down: with revertedWrites 1, the first write
      // is undone (1 > 0) and the second stays (0 > 0 is false), giving try_count=2 with the new
      // label.
      if (reverts-- > 0) os.registry[path][name] = {sv::kRegSz, c.stored};
    };
    os.ClearTimeline();
    const uint64_t took = Timed([&] { f.SetDriveLabel(kLabel); });
    EXPECT_EQ(os.Traces(), c.traces);
    EXPECT_EQ(os.Events("reg.set:"), std::vector<std::string>(c.writes, "reg.set:_LabelFromReg=Photos on Vela"));
    // The expected times are 0 ms when nothing differs and about 1500 ms for the row that never
    // takes, with a 2 ms tolerance per write.
    EXPECT_NEAR(static_cast<double>(took), 500.0 * c.writes, 2.0 * c.writes);  // one wait per write
    // The key is closed once per call, whether zero or three writes were made.
    EXPECT_EQ(os.Events("reg.close").size(), 1u);
  }
}

TEST_F(Label, AMissingKeyIsTriedFourTimesAndNeverCreated) {
  f.Edit1.Text = "\\\\192.168.7.1\\Other";
  const uint64_t took = Timed([&] { f.SetDriveLabel(kLabel); });
  // Four open attempts make only three retry traces, one before each 500 ms wait between attempts,
  // so the whole call takes about 1500 ms.
  EXPECT_EQ(os.Traces(), (std::vector<std::string>{"try_regopen=1", "try_regopen=2", "try_regopen=3"}));
  EXPECT_EQ(os.Events("reg.open-fail:").size(), 4u);
  EXPECT_TRUE(os.Events("reg.create:").empty());
  EXPECT_FALSE(os.KeyExists(kMountPoints + "##192.168.7.1#Other"));
  EXPECT_NEAR(static_cast<double>(took), 1500, 6);
}

TEST_F(Label, TheKeyNameKeepsTheCaseAndOnlyChangesBackslashes) {
  f.Edit1.Text = "\\\\10.0.0.1\\My Share.2";
  Key(os, kMountPoints + "##10.0.0.1#My Share.2");
  f.SetDriveLabel("My Share.2 on Tarnic Vela");
  EXPECT_EQ(os.Events("reg.open:"), (std::vector<std::string>{"reg.open:" + kMountPoints + "##10.0.0.1#My Share.2"}));
  EXPECT_EQ(os.RegString(kMountPoints + "##10.0.0.1#My Share.2", kValue), "My Share.2 on Tarnic Vela");
}

TEST_F(Label, AValueOfAnotherTypeIsReportedAndReplaced) {
  // A four-byte REG_DWORD stands where text is expected; the call reports its type and then writes
  // the label as text over it.
  os.SetRegString(kShareKey, kValue, std::string("\1\0\0\0", 4), sv::kRegDword);
  f.SetDriveLabel(kLabel);
  EXPECT_EQ(os.Traces().front(), "_LabelFromReg is REG_DWORD, not text");
  EXPECT_EQ(os.Traces().back(), "Write Check Register=Photos on Vela,try_count=1");
  EXPECT_EQ(os.RegString(kShareKey, kValue), kLabel);
}
