// `shelvar-router status`: the stick line between daemon and command, the
// sessions read from smbstatus, and the report with names from outside.
#include <gtest/gtest.h>

#include <sstream>

#include "status/report.h"

namespace router {
namespace {

// A stick shared read-only in slot 0, the base that each test changes.
StickStatus Shared() {
  StickStatus s;
  s.device = "sdb1";
  s.label = "PHOTOS";
  s.filesystem = "vfat";
  s.state = "shared";
  s.share = "PHOTOS";
  s.slot = 0;
  s.folder = "/media/shelvar/sdb1";
  s.driver = "vfat";
  s.read_only = true;
  s.read_only_why = "no driver writes it";
  return s;
}

TEST(StickLine, RoundTripsHostileTextsAndRefusesWhatCouldBreakAReport) {
  StickStatus s = Shared();
  // The label carries a space, a newline, quotes, a backslash, an escape byte and a non-UTF-8
  // byte, and the note has a space. The line must hold no newline and, split on whitespace, parse
  // back to the same values.
  s.label = "a b\n\"x\"\\\x1b[2J\xff";
  s.note = "mounted elsewhere (/mnt/a b)";
  const std::string line = FormatStickLine(s);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  StickStatus back;
  ASSERT_TRUE(ParseStickLine(words, back));
  EXPECT_EQ(back.label, s.label);
  EXPECT_EQ(back.note, s.note);
  EXPECT_EQ(back.folder, s.folder);
  EXPECT_EQ(back.slot, 0);
  EXPECT_TRUE(back.read_only);
  EXPECT_FALSE(back.fuse);

  // A field a newer daemon adds is skipped; a device, state or folder that
  // is no plain word refuses the line.
  words.push_back("later=1");
  // An unknown key=value word is skipped, so the line still parses.
  EXPECT_TRUE(ParseStickLine(words, back));
  // Each bad word is appended to otherwise good words and must make the whole line fail. The cases
  // are a device, state or folder that is not a plain word, a non-numeric slot, ro=2, label=zz,
  // and a word with no '='.
  const struct {
    const char* word;
  } bad[] = {{"device=2e2e2f78"}, {"state=6120b"}, {"folder=2f2e2e2f6574"}, {"slot=x"}, {"ro=2"}, {"label=zz"}, {"noequals"}};
  for (const auto& b : bad) {
    auto w = words;
    w.push_back(b.word);
    EXPECT_FALSE(ParseStickLine(w, back)) << b.word;
  }
}

// Only the process lines under the dashed rule are counted, one per process, so a user with two
// processes counts 2. The blank line, version line and header add no users, which keeps the map at
// two entries.
TEST(SessionsByUser, CountsTheProcessLinesOfEachUser) {
  const std::string out =
      "\nSamba version 4.17.12-Debian\nPID     Username     Group        Machine                                   "
      "Protocol Version  Encryption           Signing\n"
      "--------------------------------------------------------------------------------------------------\n"
      "4101    shv-0a1b2c3d4e5f shv-0a1b2c3d4e5f 10.0.0.2 (ipv4:10.0.0.2:50012)     SMB3_11           -    partial\n"
      "4102    shv-0a1b2c3d4e5f shv-0a1b2c3d4e5f 10.0.0.2 (ipv4:10.0.0.2:50013)     SMB3_11           -    partial\n"
      "4200    shelvar      shelvar      10.0.0.3 (ipv4:10.0.0.3:50100)     SMB3_11           -    partial\n";
  const auto sessions = SessionsByUser(out);
  EXPECT_EQ(sessions.at("shv-0a1b2c3d4e5f"), 2);
  EXPECT_EQ(sessions.at("shelvar"), 1);
  EXPECT_EQ(sessions.size(), 2u);
}

// Quotes, backslash, escape and high bytes in a label come out escaped in both the JSON and the
// text. A stick with no driver shows nulls in the JSON and "no filesystem known" in the text.
TEST(StatusReport, NamesFromOutsideAreEscapedInTextAndJson) {
  StickStatus s = Shared();
  s.label = "\"x\"\\\x1b\xff";
  s.free_bytes = 1536;
  s.size_bytes = 1u << 30;
  StickStatus refused;
  refused.device = "sdc1";
  refused.state = "not-shared";
  refused.note = "no filesystem found";
  // An empty PC label becomes null. A last_heard of 0 shows as null in the JSON and as "never" in
  // the text. A missing session count shows as null and as "unknown".
  PcStatus pc{"KITCHEN\"PC", "", "shv-0a1b2c3d4e5f", 0, 2};
  PcStatus unknown{"DEN", "den", "shv-1a1b2c3d4e5f", 1766030400, std::nullopt};

  const std::string json = StatusJson({s, refused}, {pc, unknown});
  EXPECT_NE(json.find(R"("label": "\"x\"\\x5C\\x1B\\xFF")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("driver": "vfat", "fuse": false, "read_only": true, "read_only_why": "no driver writes it")"),
            std::string::npos) << json;
  EXPECT_NE(json.find(R"("free_bytes": 1536, "size_bytes": 1073741824)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("driver": null, "fuse": null, "read_only": null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("name": "KITCHEN\"PC", "label": null, "last_heard": null, "open_sessions": 2)"),
            std::string::npos) << json;
  EXPECT_NE(json.find(R"("last_heard": "2025-12-18T04:00:00Z", "open_sessions": null)"), std::string::npos) << json;

  const std::string text = StatusText({s, refused}, {pc, unknown});
  // 1536 free bytes prints as 1.5 KiB and 1 << 30 as 1.0 GiB, one decimal each.
  EXPECT_NE(text.find("sdb1 \"\"x\"\\x5C\\x1B\\xFF\": shared as PHOTOS in slot 0\n"
                      "    vfat, by the kernel (vfat), read-only: no driver writes it, 1.5 KiB free of 1.0 GiB\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("sdc1 \"\": not-shared (no filesystem found)\n    no filesystem known\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("KITCHEN\"PC: last heard never, 2 open sessions\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DEN (den): last heard "), std::string::npos) << text;
  EXPECT_NE(text.find("open sessions unknown (smbstatus did not answer)"), std::string::npos) << text;
}

}  // namespace
}  // namespace router
