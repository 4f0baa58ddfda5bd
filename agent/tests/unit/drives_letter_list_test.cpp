// The registry list of used drive letters and the start-up clean-up.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

const char kKey[] = "Software\\Tarnic\\Shelvar";
// The value name is spelled as the agent's own traces spell it, as in "Open Register
// used_latter=".
const char kValue[] = "used_latter";

struct Lists : ::testing::Test {
  Agent a;
  TMainForm& f = *a.form;
  fake::FakePlatform& os = a.os;
  void SetUp() override { os.ClearTimeline(); }
  void Store(const std::string& v) { os.SetRegString(kKey, kValue, v); }
  std::string Stored() const { return os.RegString(kKey, kValue); }
};

}  // namespace

// Each RegAddLetter opens the key once and traces the value as read before changing it; the third
// call finds Z: already listed, so there are two writes but three closes.
TEST_F(Lists, AddCreatesTheMissingKeyAndAppendsInOrder) {
  ASSERT_FALSE(os.KeyExists(kKey));
  f.RegAddLetter("Z:", "");
  EXPECT_TRUE(os.KeyExists(kKey));
  EXPECT_EQ(Stored(), "Z:");
  f.RegAddLetter("Y:", "");
  EXPECT_EQ(Stored(), "Z:Y:");
  f.RegAddLetter("Z:", "");
  EXPECT_EQ(Stored(), "Z:Y:");
  EXPECT_EQ(os.Traces(), (std::vector<std::string>{"Open Register used_latter=", "Open Register used_latter=Z:",
                                                   "Open Register used_latter=Z:Y:", "device_latter is exist!"}));
  EXPECT_EQ(os.Events("reg.set:").size(), 2u);
  EXPECT_EQ(os.Events("reg.close").size(), 3u);
}

TEST_F(Lists, DeleteRemovesTheFirstExactMatchOnly) {
  struct Case {
    std::string stored, drive, after;
    bool found;
  } cases[] = {
      {"Z:Y:X:", "Y:", "Z:X:", true},
      {"Z:Y:Z:", "Z:", "Y:Z:", true},  // edited by hand: the first one goes
      {"Z:Y:", "z:", "Z:Y:", false},   // case matters
      {"", "Z:", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " - " + c.drive);
    Store(c.stored);
    os.ClearTimeline();
    f.RegDeleteLetter(c.drive);
    EXPECT_EQ(Stored(), c.after);
    EXPECT_EQ(os.Events("reg.set:").size(), c.found ? 1u : 0u);
    // The trace shows the value as it was read, before any deletion, and is traced even when the
    // list is empty.
    std::vector<std::string> traces = {"Open Register used_latter=" + c.stored};
    if (!c.found) traces.push_back("device_latter not find!");
    EXPECT_EQ(os.Traces(), traces);
  }
}

TEST_F(Lists, DeleteAndCleanUpNeverCreateTheKey) {
  // Neither call finds the key, and neither creates it or makes any network call.
  f.RegDeleteLetter("Z:");
  f.ClearStaleDrives();
  EXPECT_FALSE(os.KeyExists(kKey));
  EXPECT_TRUE(os.Events("reg.create:").empty());
  EXPECT_TRUE(os.Events("wnet.").empty());
}

TEST_F(Lists, CleanUpCancelsEachRecordedDriveOnceAndDropsWhatIsNoDrive) {
  struct Case {
    std::string stored;
    std::vector<std::string> drives;   // cancelled, in this order
    std::vector<std::string> dropped;  // pieces traced as no drive
  } cases[] = {
      {"Z:Y:", {"Z:", "Y:"}, {}},
      {"", {}, {}},
      {"Z:Y", {"Z:"}, {"Y"}},  // a lone last character names no drive
      {"Z:%TY:", {"Z:", "Y:"}, {"%T"}},
      {"\\\\", {}, {"\\\\"}},
      {":Z:", {}, {":Z", ":"}},  // out of step: no piece is a drive text
      {"z:Q:", {"Q:"}, {"z:"}},
      {"Z:Y:Z:Z:", {"Z:", "Y:"}, {}},  // edited by hand: each letter once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(c.stored);
    // The list is parsed in two-character pieces; a cancel is expected for every valid letter,
    // even Y: with no connection, and Y: still gets its del_latter trace.
    os.connections = {{"Z:", "\\\\r\\a"}};  // Y: is gone already: its cancel fails, ignored
    os.ClearTimeline();
    f.ClearStaleDrives();
    std::vector<std::string> cancels, dels, dropped;
    for (const std::string& p : c.drives) {
      // Each cancel is made with flags 1 and without forcing, so a drive with open files is not
      // forced off.
      cancels.push_back("wnet.cancel:" + p + "|flags=1|force=0");
      dels.push_back("del_latter=" + p);
    }
    for (const std::string& p : c.dropped) dropped.push_back("used_latter piece \"" + p + "\" is not a drive: dropped");
    EXPECT_EQ(os.Events("wnet.cancel:"), cancels);
    std::vector<std::string> seenDels, seenDropped;
    for (const std::string& t : os.Traces()) {
      if (t.rfind("del_latter=", 0) == 0) seenDels.push_back(t);
      if (t.rfind("used_latter piece", 0) == 0) seenDropped.push_back(t);
    }
    EXPECT_EQ(seenDels, dels);
    EXPECT_EQ(seenDropped, dropped);
    // After clean-up the list is empty in every row, whether its pieces were cancelled or dropped.
    EXPECT_EQ(Stored(), "");
  }
}

TEST_F(Lists, CleanUpLeavesALetterTheUserHasMappedForThemselves) {
  // Z: and Y: were the crashed run's; since then the user has mapped Y: to a
  // share of their own. X: comes from a list without paths: cancelled as ever.
  Store("Z:Y:X:");
  // The path value holds letter-and-UNC pairs separated by '|'. Z: was recorded as \\r\a and now
  // connects \\R\A; these differ only in case and still count as the same, so Z: is cancelled.
  os.SetRegString(kKey, "used_latter_path", "Z:\\\\r\\a|Y:\\\\r\\b");
  os.connections = os.remembered = {{"Z:", "\\\\R\\A"}, {"Y:", "\\\\nas\\mine"}, {"X:", "\\\\nas\\other"}};
  os.ClearTimeline();
  f.ClearStaleDrives();
  EXPECT_EQ(os.Events("wnet.cancel:"),
            (std::vector<std::string>{"wnet.cancel:Z:|flags=1|force=0", "wnet.cancel:X:|flags=1|force=0"}));
  // Only Y: is left, because it now connects a different path; it is removed from the list but
  // keeps its connection.
  EXPECT_EQ(os.connections, (std::map<std::string, std::string>{{"Y:", "\\\\nas\\mine"}}));
  EXPECT_EQ(os.Events("trace:Drive"),
            (std::vector<std::string>{"trace:Drive Y: now connects \\\\nas\\mine, not \\\\r\\b: forgotten, not cancelled"}));
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(os.RegString(kKey, "used_latter_path"), "");
}

TEST_F(Lists, ThePathOfEachLetterIsRecordedBesideTheListAndForgottenWithIt) {
  f.RegAddLetter("Z:", "\\\\10.0.0.1\\photos");
  f.RegAddLetter("Y:", "\\\\10.0.0.1\\music");
  EXPECT_EQ(Stored(), "Z:Y:");
  // In the order of the letters.
  EXPECT_EQ(os.RegString(kKey, "used_latter_path"), "Y:\\\\10.0.0.1\\music|Z:\\\\10.0.0.1\\photos");
  f.RegDeleteLetter("Z:");
  EXPECT_EQ(os.RegString(kKey, "used_latter_path"), "Y:\\\\10.0.0.1\\music");
  f.RegDeleteLetter("Y:");
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(os.RegString(kKey, "used_latter_path"), "");
}

TEST_F(Lists, AHugeListIsCleanedUpInOnePassWithAFewWritesOnly) {
  // A megabyte of repeats and junk: each piece rewriting the value would cost
  // the square of its length and keep the agent from ever starting.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "Q:%TP:\\\\";
  Store(huge);
  os.ClearTimeline();
  f.ClearStaleDrives();
  EXPECT_EQ(os.Events("wnet.cancel:"),
            (std::vector<std::string>{"wnet.cancel:Q:|flags=1|force=0", "wnet.cancel:P:|flags=1|force=0"}));
  EXPECT_LE(os.Events("reg.set:").size(), 6u);
  EXPECT_LE(os.Traces().size(), 40u);
  EXPECT_EQ(Stored(), "");
}

TEST_F(Lists, AKeyThatWillNotOpenIsRetriedThreeTimes500msApart) {
  using Op = std::function<void(TMainForm&)>;
  struct Case {
    const char* name;
    Op op;
  } cases[] = {
      {"add", [](TMainForm& m) { m.RegAddLetter("Z:", ""); }},
      {"delete", [](TMainForm& m) { m.RegDeleteLetter("Z:"); }},
      {"clean-up", [](TMainForm& m) { m.ClearStaleDrives(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("Z:");
    // Refused three times: the fourth attempt opens; refused always: nothing is touched.
    for (int failures : {3, -1}) {
      os.script = {};
      // RegOpenKeyEx on this key is scripted to fail with access-denied from the first call on;
      // the -1 round passes a count of 0, and the checks below expect no open to succeed.
      os.script.Calls("RegOpenKeyEx:software\\tarnic\\shelvar", 1, failures < 0 ? 0 : failures, sv::kErrorAccessDenied);
      os.ClearTimeline();
      const uint64_t start = os.elapsed_ms;
      c.op(f);
      std::vector<std::string> retries;
      std::vector<uint64_t> times;
      for (const fake::Event& e : os.timeline)
        if (e.what.rfind("trace:can't open register try_regopen=", 0) == 0) {
          // The last character of the trace is the retry number, which is enough because the retry
          // counts never go above 3.
          retries.push_back(e.what.substr(e.what.size() - 1));
          times.push_back(e.t - start);
        }
      EXPECT_EQ(retries, (std::vector<std::string>{"1", "2", "3"}));
      ASSERT_EQ(times.size(), 3u);
      // The retries fall 500, 1000 and 1500 ms after the start, within 3 ms.
      for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(times[i]), 500.0 * (i + 1), 3);
      EXPECT_EQ(os.Events("reg.open:").empty(), failures < 0);
      if (failures < 0) {
        EXPECT_TRUE(os.Events("reg.set:").empty());
        EXPECT_TRUE(os.Events("wnet.").empty());
        // When every open fails, the three retry traces are the only traces.
        EXPECT_EQ(os.Traces().size(), 3u);
      }
    }
    // Resetting the script keeps the refusals from reaching the next operation's rounds.
    os.script = {};
  }
}

TEST_F(Lists, AValueThatIsNotTextIsReadAsEmptyAndNeverOverwritten) {
  // Text bytes stored as REG_BINARY are read as empty, so add, delete and clean-up find nothing to
  // change, and the value keeps its type.
  os.SetRegString(kKey, kValue, std::string("\x5A\x3A\0\0", 4), sv::kRegBinary);
  f.RegAddLetter("Z:", "");
  f.RegDeleteLetter("Z:");
  f.ClearStaleDrives();
  EXPECT_TRUE(os.Events("reg.set:").empty());
  EXPECT_TRUE(os.Events("wnet.").empty());
  EXPECT_EQ(os.registry["software\\tarnic\\shelvar"][kValue].type, sv::kRegBinary);
  const auto traces = os.Traces();
  ASSERT_GE(traces.size(), 3u);
  EXPECT_EQ(traces[0], "used_latter is REG_BINARY, not text: read as empty");
  EXPECT_EQ(traces[1], "Open Register used_latter=");
  EXPECT_EQ(traces[2], "device_latter Z: not recorded: used_latter left as it is");
  EXPECT_NE(std::find(traces.begin(), traces.end(), "device_latter not find!"), traces.end());
}

TEST_F(Lists, AnExpandableTextValueIsReadLikePlainText) {
  // REG_EXPAND_SZ is read as text, so the add appends to "Z:" as it would to a plain string.
  os.SetRegString(kKey, kValue, "Z:", sv::kRegExpandSz);
  f.RegAddLetter("Y:", "");
  EXPECT_EQ(Stored(), "Z:Y:");
}
