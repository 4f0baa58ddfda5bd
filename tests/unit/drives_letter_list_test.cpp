// The registry list of used drive letters and the start-up clean-up.
#include <gtest/gtest.h>

#include <functional>

#include "platform/codes.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

const char kKey[] = "Software\\Tarnic\\Shelvar";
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

TEST_F(Lists, AddCreatesTheMissingKeyAndAppendsInOrder) {
  ASSERT_FALSE(os.KeyExists(kKey));
  f.RegAddLetter("Z:");
  EXPECT_TRUE(os.KeyExists(kKey));
  EXPECT_EQ(Stored(), "Z:");
  f.RegAddLetter("Y:");
  EXPECT_EQ(Stored(), "Z:Y:");
  f.RegAddLetter("Z:");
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
    std::vector<std::string> traces = {"Open Register used_latter=" + c.stored};
    if (!c.found) traces.push_back("device_latter not find!");
    EXPECT_EQ(os.Traces(), traces);
  }
}

TEST_F(Lists, DeleteAndCleanUpNeverCreateTheKey) {
  f.RegDeleteLetter("Z:");
  f.ClearStaleDrives();
  EXPECT_FALSE(os.KeyExists(kKey));
  EXPECT_TRUE(os.Events("reg.create:").empty());
  EXPECT_TRUE(os.Events("wnet.").empty());
}

TEST_F(Lists, CleanUpCancelsEveryRecordedDriveWithTheProfileAndForce) {
  struct Case {
    std::string stored;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Z:Y:", {"Z:", "Y:"}},
      {"Z:Y", {"Z:", "Y"}},  // a lone last character is a piece of its own
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(c.stored);
    os.connections = {{"Z:", "\\\\r\\a"}};  // Y: is gone already: its cancel fails, ignored
    os.ClearTimeline();
    f.ClearStaleDrives();
    std::vector<std::string> cancels, dels;
    for (const std::string& p : c.pieces) {
      cancels.push_back("wnet.cancel:" + p + "|flags=1|force=1");
      dels.push_back("del_latter=" + p);
    }
    EXPECT_EQ(os.Events("wnet."), cancels);
    std::vector<std::string> seen;
    for (const std::string& t : os.Traces())
      if (t.rfind("del_latter=", 0) == 0) seen.push_back(t);
    EXPECT_EQ(seen, dels);
    EXPECT_EQ(Stored(), "");
    EXPECT_TRUE(os.connections.empty() || c.pieces.empty());
  }
}

TEST_F(Lists, CleanUpWalksAListLongerThan255CharactersWhole) {
  std::string longList;
  for (int i = 0; i < 130; ++i) longList += "Q:";
  longList += "P:";
  Store(longList);
  f.ClearStaleDrives();
  EXPECT_EQ(os.Events("wnet.cancel:").size(), 131u);
  EXPECT_EQ(os.Events("wnet.cancel:").back(), "wnet.cancel:P:|flags=1|force=1");
  EXPECT_EQ(Stored(), "");
}

TEST_F(Lists, AKeyThatWillNotOpenIsRetriedThreeTimes500msApart) {
  using Op = std::function<void(TMainForm&)>;
  struct Case {
    const char* name;
    Op op;
  } cases[] = {
      {"add", [](TMainForm& m) { m.RegAddLetter("Z:"); }},
      {"delete", [](TMainForm& m) { m.RegDeleteLetter("Z:"); }},
      {"clean-up", [](TMainForm& m) { m.ClearStaleDrives(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("Z:");
    // Refused three times: the fourth attempt opens; refused always: nothing is touched.
    for (int failures : {3, -1}) {
      os.script = {};
      os.script.Calls("RegOpenKeyEx:software\\tarnic\\shelvar", 1, failures < 0 ? 0 : failures, sv::kErrorAccessDenied);
      os.ClearTimeline();
      const uint64_t start = os.elapsed_ms;
      c.op(f);
      std::vector<std::string> retries;
      std::vector<uint64_t> times;
      for (const fake::Event& e : os.timeline)
        if (e.what.rfind("trace:can't open register try_regopen=", 0) == 0) {
          retries.push_back(e.what.substr(e.what.size() - 1));
          times.push_back(e.t - start);
        }
      EXPECT_EQ(retries, (std::vector<std::string>{"1", "2", "3"}));
      ASSERT_EQ(times.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(times[i]), 500.0 * (i + 1), 3);
      EXPECT_EQ(os.Events("reg.open:").empty(), failures < 0);
      if (failures < 0) {
        EXPECT_TRUE(os.Events("reg.set:").empty());
        EXPECT_TRUE(os.Events("wnet.").empty());
        EXPECT_EQ(os.Traces().size(), 3u);
      }
    }
    os.script = {};
  }
}

TEST_F(Lists, AValueThatIsNotTextIsReadAsEmptyAndNeverOverwritten) {
  os.SetRegString(kKey, kValue, std::string("\x5A\x3A\0\0", 4), sv::kRegBinary);
  f.RegAddLetter("Z:");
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
  os.SetRegString(kKey, kValue, "Z:", sv::kRegExpandSz);
  f.RegAddLetter("Y:");
  EXPECT_EQ(Stored(), "Z:Y:");
}
