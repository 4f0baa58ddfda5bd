/*
 * Tests ReadThrottled against a throwaway sysfs tree and UnderVoltageNote against chosen flag
 * words. FakeSysfs makes a fresh directory per test with mkdtemp and deletes it afterwards.
 * Firmware writes a get_throttled file under devices/platform/<node>, so each test decides which
 * firmware path exists and what it holds. The expectations show the file read as hexadecimal, with
 * or without "0x".
 */
#include "throttle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace router {
namespace {

// A sysfs of its own, with the firmware's file where a Pi (or a Pi 5) has it.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shelvar-sysfs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Firmware(const std::string& node, const std::string& text) {
    const std::string dir = root_ + "/devices/platform/" + node;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/get_throttled", std::ios::binary) << text;
  }
  std::string root_;
};

TEST_F(FakeSysfs, TheFirmwaresWordOnAPiAndAPi5) {
  Firmware("soc/soc:firmware", "50005\n");
  EXPECT_EQ(ReadThrottled(root_), 0x50005u);
  // Removing the first file leaves the Pi 5 path as the only one that can answer.
  std::filesystem::remove_all(root_ + "/devices");
  Firmware("soc@107c000000/soc@107c000000:firmware", "0x10000");
  EXPECT_EQ(ReadThrottled(root_), 0x10000u);
}

TEST_F(FakeSysfs, NoFirmwareOrAnAnswerThatIsNoFlagWord) {
  EXPECT_EQ(ReadThrottled(root_), std::nullopt);  // not a Pi
  // Rejected inputs: empty, blank, non-hex, nine digits (too wide for 32 bits), trailing text, a
  // sign, a bare prefix, and an embedded zero byte.
  for (const std::string& bad : std::vector<std::string>{"", "\n", "zz\n", "123456789\n", "5 and more\n", "-1\n", "0x\n",
                                std::string("5\0" "1", 3)}) {
    Firmware("soc/soc:firmware", bad);
    EXPECT_EQ(ReadThrottled(root_), std::nullopt) << "\"" << bad << "\"";
  }
  // Eight hex digits fill the whole 32-bit word and are still accepted.
  Firmware("soc/soc:firmware", "ffffffff\n");
  EXPECT_EQ(ReadThrottled(root_), 0xffffffffu);
}

TEST(UnderVoltageNote, OnlyAnUnderVoltageNowOrSinceBootIsTold) {
  EXPECT_EQ(UnderVoltageNote(0), "");
  EXPECT_EQ(UnderVoltageNote(0x20002), "");  // frequency capped, for heat: no word on the power
  EXPECT_EQ(UnderVoltageNote(0x1),
            "under-voltage detected: use a powered hub (get_throttled 0x1: under-voltage now)");
  // 0x50005 sets bits 0, 2, 16 and 18, and the note names each of them in that order.
  EXPECT_EQ(UnderVoltageNote(0x50005),
            "under-voltage detected: use a powered hub (get_throttled 0x50005: under-voltage now, throttled now, "
            "under-voltage since boot, throttled since boot)");
  EXPECT_EQ(UnderVoltageNote(0x10000),
            "under-voltage detected: use a powered hub (get_throttled 0x10000: under-voltage since boot)");
}

}  // namespace
}  // namespace router
