/*
 * Checks the box's helpers with GoogleTest: share names made from stick labels and the checks they
 * must pass, log escaping, parsing of Samba's dumped config and of fstab, slot assignment for
 * sticks, the generated Samba include, a per-sender reply budget, and config parsing and loading
 * with line-numbered errors. Most tests feed fixed text and compare exact output, so a changed
 * rule or message shows up as a failed string match. The Places fixture builds a throwaway box
 * tree under /tmp and, only when run as root, spoils one path at a time. One of its tests forks a
 * child that drops to uid 65534 to see how unreadable files are reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <string>
#include <vector>

#include "config.h"
#include "protocol/router_info.h"
#include "rules.h"

namespace router {
namespace {

// One row of the share-name table: the stick's label, the share names already in use, and the
// exact name expected back.
struct NameCase {
  std::string label;
  std::vector<std::string> taken;
  std::string share;
};

// The rows show the rule by example. Disallowed bytes become '_'. Leading and trailing spaces and
// dots are trimmed. A label with nothing usable left falls back to USB. Length is capped at 32. A
// reserved name or a clash, compared without case, gets _2, _3 and so on. For example, "PHOTOS"
// against photos and Photos_2 gives PHOTOS_3.
TEST(ShareNameFromLabel, HostileAndOrdinaryLabels) {
  // A 40-byte label. Alone it is cut to 32 bytes. Against a taken 32-'a' name it becomes 30 'a'
  // plus "_2", so the suffix fits inside the 32-byte cap rather than running past it.
  const std::string forty(40, 'a');
  const NameCase cases[] = {
      {"photos", {}, "photos"},
      {"My Photos 2024", {}, "My Photos 2024"},
      {"", {}, "USB"},
      {"line\nbreak", {}, "line_break"},
      {"x\r\ny = z\n[global]", {}, "x__y _ z__global_"},
      {"..", {}, "USB"},
      {"../../etc", {}, ".._.._etc"},
      {"a/b\\c", {}, "a_b_c"},
      {"say \"hi\"", {}, "say _hi_"},
      {"%S%u", {}, "_S_u"},
      {"\xFF\xFE" "disk", {}, "__disk"},
      {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE", {}, "USB"},  // Cyrillic: nothing ASCII is left
      {"caf\xC3\xA9", {}, "caf_"},
      {"  padded   ", {}, "padded"},
      {"trailing...", {}, "trailing"},
      {forty, {}, std::string(32, 'a')},
      {std::string(31, 'b') + "  x", {}, std::string(31, 'b')},
      {"photos", {"photos"}, "photos_2"},
      {"PHOTOS", {"photos", "Photos_2"}, "PHOTOS_3"},
      {forty, {std::string(32, 'a')}, std::string(30, 'a') + "_2"},
      {"global", {}, "global_2"},
      {"Homes", {}, "Homes_2"},
      {"", {"USB"}, "USB_2"},
      {"print$", {}, "print_"},
      {"a;b#c", {}, "a_b_c"},
  };
  // Each row is checked four ways: the exact name, IsSafeShareName, ShareNameAsUsed returning it
  // unchanged, and the discovery side's plain-name check. A name the rule makes must therefore be
  // accepted by every consumer.
  for (const NameCase& c : cases) {
    const std::string share = ShareNameFromLabel(c.label, c.taken);
    // The label goes through EscapeForLog so a hostile row cannot garble the failure message
    // itself.
    EXPECT_EQ(share, c.share) << "label \"" << EscapeForLog(c.label) << "\"";
    EXPECT_TRUE(IsSafeShareName(share)) << share;
    // What the agent will use is the name as given, and the agent takes it.
    EXPECT_EQ(ShareNameAsUsed(share), share);
    EXPECT_TRUE(discovery::IsPlainShareName(share));
  }
}

// Each result is pushed into taken before the next call, as a caller adding shares one by one
// would do, so the same label yields three distinct names in order.
TEST(ShareNameFromLabel, TwoSticksWithTheSameLabelGetTwoNames) {
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(ShareNameFromLabel("stick", taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"stick", "stick_2", "stick_3"}));
}

// Each string is one the naming rule never produces: empty, a bracket, a newline, a percent sign,
// a leading space, a trailing dot, a reserved section name, a slash, 33 bytes, or an embedded NUL.
// The NUL case is built with an explicit length of 3 because a literal would stop at the NUL.
TEST(IsSafeShareName, RefusesWhatTheRuleNeverGives) {
  for (const std::string& bad : std::vector<std::string>{"", "a]b", "a\nb", "a%b", " lead", "dot.", "global", "x/y", std::string(33, 'a'),
                                std::string("a\0b", 3)})
    EXPECT_FALSE(IsSafeShareName(bad)) << EscapeForLog(bad);
}

// Escaped bytes appear as \xHH in upper-case hex. The backslash itself is escaped, so an escape in
// the output can't be confused with one in the input. Well-formed printable UTF-8 passes through.
// C0 and C1 controls, raw or UTF-8 encoded, DEL, truncated sequences and overlong encodings have
// every byte escaped.
TEST(EscapeForLog, ControlBytesInEveryFormAreEscaped) {
  EXPECT_EQ(EscapeForLog("plain text"), "plain text");
  EXPECT_EQ(EscapeForLog("a\nb\x1B[2J"), "a\\x0Ab\\x1B[2J");
  EXPECT_EQ(EscapeForLog("back\\slash"), "back\\x5Cslash");
  EXPECT_EQ(EscapeForLog("\x7F"), "\\x7F");
  EXPECT_EQ(EscapeForLog("c1 \xC2\x9B" "31m"), "c1 \\xC2\\x9B31m");
  EXPECT_EQ(EscapeForLog("raw \x9B"), "raw \\x9B");
  EXPECT_EQ(EscapeForLog("\xFF"), "\\xFF");
  EXPECT_EQ(EscapeForLog("caf\xC3\xA9 \xC2\xA0"), "caf\xC3\xA9 \xC2\xA0");  // é and a no-break space stay
  EXPECT_EQ(EscapeForLog("\xC3"), "\\xC3");                               // cut short
  EXPECT_EQ(EscapeForLog("\xE0\x80\x80"), "\\xE0\\x80\\x80");             // overlong
}

// Invisible formatting and separator code points, which could reorder or split a log line on a
// terminal, are escaped byte by byte even though they are valid UTF-8. Ordinary punctuation and
// symbols above ASCII still pass through.
TEST(EscapeForLog, FormatAndSeparatorCharactersAreEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc\xE2\x80\xAEgpj.exe", "abc\\xE2\\x80\\xAEgpj.exe"},     // U+202E right-to-left override
      {"one\xE2\x80\xA8two", "one\\xE2\\x80\\xA8two"},             // U+2028 line separator
      {"\xE2\x80\xA9", "\\xE2\\x80\\xA9"},                         // U+2029 paragraph separator
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},  // isolates U+2066, U+2069
      {"zero\xE2\x80\x8Bwidth", "zero\\xE2\\x80\\x8Bwidth"},       // U+200B
      {"\xD8\x9C", "\\xD8\\x9C"},                                     // U+061C Arabic letter mark
      {"\xEF\xBB\xBF", "\\xEF\\xBB\\xBF"},                         // U+FEFF
      {"\xF3\xA0\x80\x81", "\\xF3\\xA0\\x80\\x81"},             // U+E0001 language tag
      {"\xE2\x80\x94 \xE2\x82\xAC", "\xE2\x80\x94 \xE2\x82\xAC"},  // a dash and the euro sign stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out);
}

// The text mimics Samba's config dump: banner lines, then sections. [global] is left out, spaces
// inside the brackets are trimmed, and a bracket inside a parameter value is not taken for a
// section.
TEST(SectionNames, EveryShareOfTheLoadedConfiguration) {
  const std::string out =
      "Load smb config files from /etc/samba/smb.conf\nLoaded services file OK.\n"
      "# Global parameters\n[global]\n\tserver role = standalone server\n\n[homes]\n\tbrowseable = No\n\n"
      "[family]\n\tpath = /srv/family\n\n[ Photos 2024 ]\n\tpath = /srv/p\n\n[print$]\n\tpath = /var/x\n"
      "\tcomment = [not a section]x\n";
  EXPECT_EQ(SectionNames(out), (std::vector<std::string>{"homes", "family", "Photos 2024", "print$"}));
}

// Five candidate lines give four entries. The comment, the blank line and the one-word garbage
// line are dropped, while the swap line with mount point none is kept. A UUID, LABEL or PARTUUID
// tag is split from its value with quotes removed; a plain device path has an empty tag.
TEST(ParseFstab, PathsTagsAndComments) {
  const auto e = ParseFstab(
      "# /etc/fstab\nUUID=1234-ABCD /boot/firmware vfat defaults 0 2\n"
      "/dev/sda2  /  ext4 defaults,noatime 0 1\n\n  LABEL=\"backup\" /mnt/backup ext4 noauto,x-systemd.automount 0 0\n"
      "PARTUUID=abcd-02 none swap sw 0 0\ngarbage\n");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].tag, "UUID");
  EXPECT_EQ(e[0].value, "1234-ABCD");
  EXPECT_EQ(e[0].point, "/boot/firmware");
  EXPECT_EQ(e[1].tag, "");
  EXPECT_EQ(e[1].value, "/dev/sda2");
  EXPECT_EQ(e[2].tag, "LABEL");
  EXPECT_EQ(e[2].value, "backup");
  EXPECT_EQ(e[3].tag, "PARTUUID");
}

// Free keeps a slot reserved for the stick that held it. A new stick takes the next unreserved
// slot, and the returning stick gets its old one.
TEST(SlotTable, PlugPullRemoveAndPlugAgain) {
  SlotTable t;
  EXPECT_EQ(t.Take("A"), 0);
  EXPECT_EQ(t.Take("B"), 1);
  EXPECT_EQ(t.Take("C"), 2);
  t.Free(1);  // B pulled out
  // Listed turns false once the slot is freed, even though the slot stays kept for B.
  EXPECT_FALSE(t.Listed(1));
  // A new stick does not take the slot that B keeps while B is away.
  EXPECT_EQ(t.Take("D"), 3);
  // B comes back: its slot again.
  EXPECT_EQ(t.Take("B"), 1);
  t.Free(0);  // A removed by request
  // A's claim on slot 0 survives its removal, so A gets slot 0 again.
  EXPECT_EQ(t.Take("A"), 0);
  // A's slot is listed by someone else: A takes a free one.
  t.Free(0);
  t.Free(3);
  // D returns to its kept slot 3 while slot 0 remains kept for A.
  EXPECT_EQ(t.Take("D"), 3);
}

TEST(SlotTable, KeptSlotsGiveWayWhenNothingElseIsFree) {
  SlotTable t;
  // Fill all kSlotCount slots with names u0, u1, and so on, so each name's number equals its slot;
  // one more Take then returns no value.
  for (int s = 0; s < kSlotCount; ++s) EXPECT_EQ(t.Take("u" + std::to_string(s)), s);
  EXPECT_FALSE(t.Take("late").has_value());
  t.Free(7);
  t.Free(4);
  // Both free slots are kept by sticks that are away: the lowest is given up.
  EXPECT_EQ(t.Take("late"), 4);
  EXPECT_EQ(t.Take("u7"), 7);
  t.Free(4);
  // Slot 4 is now kept for late, but as the only free slot it still goes to u4.
  EXPECT_EQ(t.Take("u4"), 4);  // u4 lost its claim, yet the slot is free again
}

// Each expected line is searched with a newline on both sides, so it must be a whole line with its
// three-space indent, not a fragment. Each share gets its own section, with the share user as the
// only valid user and guests refused.
TEST(SambaInclude, GlobalsAndOneSectionPerSafeShare) {
  const std::string text = SambaInclude(
      {{"photos", "/srv/shelvar/sdb1", false, ""}, {"My Music", "/srv/shelvar/sdc1", false, ""}}, "shelvar", true);
  for (const char* line : {"   server min protocol = SMB3", "   server signing = mandatory", "   map to guest = never",
                           "   server smb encrypt = desired", "   ntlm auth = ntlmv2-only", "   unix password sync = no",
                           "   pam password change = no", "   check password script = /bin/false",
                           "[photos]", "   path = /srv/shelvar/sdb1", "[My Music]", "   path = /srv/shelvar/sdc1",
                           "   valid users = shelvar", "   guest ok = no", "   wide links = no"})
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
}

// With encrypt off, the include asks for encryption only when the client requires it. A
// min_protocol stricter than SMB3 is written as given, but a weaker one such as NT1 is replaced by
// SMB3.
TEST(SambaInclude, EncryptionAndTheBoxsOwnStricterProtocolAreKept) {
  SambaGlobals off;
  off.encrypt = false;
  off.min_protocol = "SMB3_11";
  const std::string text = SambaInclude({}, "shelvar", true, off);
  EXPECT_NE(text.find("\n   server smb encrypt = if_required\n"), std::string::npos);
  EXPECT_NE(text.find("\n   server min protocol = SMB3_11\n"), std::string::npos);
  // Anything else the box says never lowers it below SMB3.
  off.min_protocol = "NT1";
  EXPECT_NE(SambaInclude({}, "shelvar", true, off).find("\n   server min protocol = SMB3\n"), std::string::npos);
}

// The read-only FAT stick gets read only = yes and a veto entry for its hidden_name; the writable
// share gets read only = no and no veto. The final bool adds syncops, and false leaves it out.
TEST(SambaInclude, ReadOnlyAStickNoAttributesInXattrsAndSyncAtCloseUnlessTurnedOff) {
  SambaShare fat{"FAT", "/srv/shelvar/sdb1", true, "MYSTICK"};
  SambaShare ext{"photos", "/srv/shelvar/sdc1", false, ""};
  const std::string text = SambaInclude({fat, ext}, "shelvar", true);
  // Cuts one share's text from its header to the next line that begins with '[', or returns empty
  // when the header is missing, so each check sees that share only.
  const auto section = [&](const std::string& name) {
    const size_t at = text.find("[" + name + "]\n");
    return at == std::string::npos ? std::string() : text.substr(at, text.find("\n[", at + 1) - at);
  };
  EXPECT_NE(section("FAT").find("   read only = yes\n   "), std::string::npos) << text;
  EXPECT_NE(section("FAT").find("   veto files = /MYSTICK/\n"), std::string::npos) << text;
  EXPECT_NE(section("photos").find("   read only = no\n"), std::string::npos) << text;
  EXPECT_EQ(section("photos").find("veto files"), std::string::npos) << text;
  for (const char* line : {"   ea support = no\n", "   store dos attributes = no\n", "   map readonly = yes\n",
                           "   vfs objects = syncops\n"})
    EXPECT_NE(section("photos").find(line), std::string::npos) << line;
  EXPECT_EQ(SambaInclude({ext}, "shelvar", false).find("syncops"), std::string::npos);
  // A name Samba would read as a pattern or a substitution is not written.
  fat.hidden_name = "A%u/B";
  // A hidden_name holding '%' or '/' drops the veto line rather than writing it.
  EXPECT_EQ(SambaInclude({fat}, "shelvar", true).find("veto"), std::string::npos);
}

TEST(SambaInclude, HostileNamesAndPathsNeverReachTheFile) {
  // Five of the six shares are hostile: names carrying a newline, a bracket or a % substitution, a
  // path climbing with "..", and a path with an embedded newline. Each is dropped whole, and the
  // rest of the file must show no trace of them.
  const std::string text = SambaInclude({{"ok\n[global]\nguest ok = yes", "/srv/shelvar/sdb1", false, ""},
                                         {"x]\npath = /", "/srv/shelvar/sdc1", false, ""},
                                         {"%u", "/srv/shelvar/sdd1", false, ""},
                                         {"good", "/srv/shelvar/../../etc", false, ""},
                                         {"good2", "/srv/shelvar/sde1\npath = /etc", false, ""},
                                         {"fine", "/srv/shelvar/sdf1", false, ""}},
                                        "shelvar", true);
  EXPECT_EQ(text.find("guest ok = yes"), std::string::npos);
  EXPECT_EQ(text.find("%u"), std::string::npos);
  EXPECT_EQ(text.find("/etc"), std::string::npos);
  EXPECT_EQ(text.find("path = /\n"), std::string::npos);
  EXPECT_NE(text.find("[fine]\n   path = /srv/shelvar/sdf1\n"), std::string::npos);
  size_t sections = 0;
  // Counts only headers that begin a line, so the expected 2 are [global] and [fine].
  for (size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1)) ++sections;
  EXPECT_EQ(sections, 2u);  // [global] and [fine]
}

TEST(ReplyBudget, BurstThenSteadyRatePerSender) {
  // Read here as 2 replies a second with a burst of 5, and times in milliseconds. Twenty calls at
  // 1000 let 5 through. At 1400, 400 ms has refilled 0.8 of a reply, which is not enough; at 1500
  // a full reply is back and is spent at once.
  ReplyBudget b(2, 5);
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += b.Allow(1, 1000);
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(b.Allow(2, 1000)) << "another sender has a budget of its own";
  EXPECT_FALSE(b.Allow(1, 1400));
  EXPECT_TRUE(b.Allow(1, 1500));  // half a second refills one reply at 2 a second
  EXPECT_FALSE(b.Allow(1, 1500));
}

// Parses under the name test.conf, so every error begins "test.conf:" and then the line; the
// errors reach the caller through the out parameter.
Config Parsed(const std::string& text, std::vector<std::string>& errors) {
  Config c;
  errors = ParseConfig(text, "test.conf", c);
  return c;
}

const char kGood[] =
    "# a comment\n"
    "interface = 192.168.1.2\n"
    "interface = 10.0.0.1\n"
    "router_name = Living room Pi\n"
    "share_user = shelvar\n"
    "share_password_file = /etc/shelvar-router/share-password\n"
    "mount_root = /srv/shelvar\n"
    "state_dir = /var/lib/shelvar-router\n";

// Keys absent from the file keep their defaults: packet_key stays empty, and watch_usb and
// sync_on_close are true. An appended sync_on_close = no turns the latter off.
TEST(ParseConfig, ASoundFile) {
  std::vector<std::string> errors;
  const Config c = Parsed(kGood, errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(c.interfaces, (std::vector<std::string>{"192.168.1.2", "10.0.0.1"}));
  EXPECT_EQ(c.router_name, "Living room Pi");
  EXPECT_EQ(c.packet_key, "");  // LoadConfig puts the agent's default in
  EXPECT_TRUE(c.watch_usb);
  EXPECT_TRUE(c.sync_on_close);
  EXPECT_FALSE(Parsed(std::string(kGood) + "sync_on_close = no\n", errors).sync_on_close);
}

TEST(ParseConfig, EachFaultIsNamedWithItsLine) {
  struct {
    std::string extra, error;
  } cases[] = {
      {"interface = 300.1.1.1\n", "test.conf:9: interface: \"300.1.1.1\" is not an IPv4 address of a host"},
      {"packet_key = short\n", "test.conf:9: packet_key: exactly 32 lower-case letters and digits"},
      {"colour = blue\n", "test.conf:9: unknown key \"colour\""},
      {"just words\n", "test.conf:9: not a \"key = value\" line"},
      {"router_name = again\n", "test.conf:9: router_name is given twice"},
      {"share_user = Bad User\n", "test.conf:9: share_user is given twice"},
      {"watch_usb = maybe\n", "test.conf:9: watch_usb: yes or no"},
      {"sync_on_close = off\n", "test.conf:9: sync_on_close: yes or no"},
      {"fsck_timeout = 1\n", "test.conf:9: fsck_timeout: seconds, 5 to 86400"},
      {"samba_config = /etc/samba/smb.conf\nwatch_loop_dir = /tmp/../etc\n",
       "test.conf:10: watch_loop_dir: an absolute path of letters, digits and \"/._-\", not \"/\""},
      {"packet_key = k7m2q9x4w1b8n5v3c6z0l2j4h8g1f5d9\npacket_key_file = /etc/key\n",
       "test.conf: packet_key and packet_key_file: give one of them"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    Parsed(std::string(kGood) + c.extra, errors);
    ASSERT_FALSE(errors.empty()) << c.extra;
    EXPECT_EQ(errors.front(), c.error);
  }
}

TEST(ParseConfig, MissingKeysAndHostileValuesRefuse) {
  std::vector<std::string> errors;
  Parsed("", errors);
  // The five missing keys are router_name, share_user, share_password_file, mount_root and
  // state_dir.
  EXPECT_EQ(errors.size(), 6u);  // no interface, and five keys missing
  Parsed("interface = 10.0.0.1\nrouter_name = a\x1B[2Jb\nshare_user = x\nshare_password_file = /p\n"
         "mount_root = /srv/a b\nstate_dir = /srv/s\n",
         errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "test.conf:2: router_name: no control bytes, and UTF-8 only");
  EXPECT_EQ(errors[1], "test.conf:5: mount_root: an absolute path of letters, digits and \"/._-\", not \"/\"");
}

// A '#' starts a comment only after whitespace, so Box#2 keeps it. Quotes of either kind around
// the whole value are removed, and spaces and '#' inside them are kept. Quotes that do not enclose
// the whole value stay as text. An unclosed quote or text after the closing quote is an error. A
// value that is only a comment is empty and fails the length check.
TEST(ParseConfig, CommentsAfterAValueAndQuotesByTheHeadersRule) {
  struct {
    std::string line, name, error;
  } cases[] = {
      {"router_name = Den box  # shown on the PCs", "Den box", ""},
      {"router_name = Den box\t# a tab before it", "Den box", ""},
      {"router_name = Box#2", "Box#2", ""},
      {"router_name = \"Box #2\"", "Box #2", ""},
      {"router_name = 'Den box'  # quoted", "Den box", ""},
      {"router_name = \"  padded  \"", "  padded  ", ""},
      {"router_name = Bob's \"big\" box", "Bob's \"big\" box", ""},
      {"router_name = \"Den box", "", "test.conf:1: router_name: a quote (\") that is not closed"},
      {"router_name = \"Den\" box", "", "test.conf:1: router_name: text after the closing quote (a comment begins with \"#\")"},
      {"router_name = # only a comment", "", "test.conf:1: router_name: 1 to 128 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    const Config config = Parsed(c.line + "\n" + std::string(kGood).substr(std::string(kGood).find("share_user")) +
                                     "interface = 10.0.0.1\n",
                                 errors);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.line << ": " << errors.front();
      EXPECT_EQ(config.router_name, c.name) << c.line;
    } else {
      ASSERT_FALSE(errors.empty()) << c.line;
      EXPECT_EQ(errors.front(), c.error);
    }
  }
  // A quoted path is a path like any other.
  std::vector<std::string> errors;
  const Config config = Parsed(std::string(kGood) + "samba_config = \"/etc/samba/smb.conf\"  # Debian's\n", errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(config.samba_config, "/etc/samba/smb.conf");
}

// Only the start of the first error is compared, so the long loopback hint need not be spelled out
// each time. Any 127.x.x.x address counts as loopback, and allow_loopback = yes lets it through.
TEST(ParseConfig, AnInterfaceTwiceOrOnLoopbackIsRefusedWithItsLine) {
  struct {
    std::string extra, error;
  } cases[] = {
      {"interface = 192.168.1.2\n", "test.conf:9: interface: 192.168.1.2 is given twice (first on line 2)"},
      {"interface = 127.0.0.1\n",
       "test.conf:9: interface: 127.0.0.1 is a loopback address: no PC reaches it (the box's LAN address, or "
       "allow_loopback = yes for PCs played on this box itself)"},
      {"interface = 127.3.0.9 # still loopback\n", "test.conf:9: interface: 127.3.0.9 is a loopback address"},
      {"interface = 127.0.0.1\nallow_loopback = yes\n", ""},
      {"allow_loopback = perhaps\n", "test.conf:9: allow_loopback: yes or no"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    Parsed(std::string(kGood) + c.extra, errors);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.extra << errors.front();
    } else {
      ASSERT_FALSE(errors.empty()) << c.extra;
      EXPECT_EQ(errors.front().substr(0, c.error.size()), c.error);
    }
  }
}

// A box of its own in a temporary folder: every file and folder the start
// needs, sound; each case spoils one and expects its line.
class Places : public ::testing::Test {
 protected:
  // Makes a fresh tree under /tmp with state, mnt, sticks and etc, the state folder at 0700 and
  // the password file at 0600, so that the default file from Write loads with no errors.
  void SetUp() override {
    char tmpl[] = "/tmp/shelvar-places-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    (void)!std::system(("mkdir -p " + dir_ + "/state " + dir_ + "/mnt " + dir_ + "/sticks " + dir_ + "/etc").c_str());
    chmod((dir_ + "/state").c_str(), 0700);
    std::ofstream(dir_ + "/etc/smb.conf") << "[global]\n";
    std::ofstream(dir_ + "/etc/password") << "Secret-1\n";
    chmod((dir_ + "/etc/password").c_str(), 0600);
  }
  // Removes the whole temporary tree, including anything a case added.
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
  // The errors of the box's file, `changes` replacing lines by their key.
  std::vector<std::string> Load(const std::vector<std::string>& changes = {}) {
    Write(changes);
    Config c;
    // Unlike ParseConfig, LoadConfig also checks the folders and files that the values name.
    return LoadConfig(dir_ + "/router.conf", c);
  }
  void Write(const std::vector<std::string>& changes) {
    std::vector<std::string> lines = {
        "interface = 127.0.0.1", "allow_loopback = yes", "router_name = Box", "share_user = root",
        "share_password_file = " + dir_ + "/etc/password", "mount_root = " + dir_ + "/mnt",
        "state_dir = " + dir_ + "/state", "samba_config = " + dir_ + "/etc/smb.conf", "watch_loop_dir = " + dir_ + "/sticks"};
    // A change replaces the line with the same key, taken as the text before the first space, so
    // line numbers never shift. A change whose key matches no line is dropped.
    for (const std::string& change : changes)
      for (std::string& line : lines)
        if (line.substr(0, line.find(' ')) == change.substr(0, change.find(' '))) line = change;
    std::ofstream out(dir_ + "/router.conf");
    for (const std::string& line : lines) out << line << "\n";
  }
  std::string dir_;
};

TEST_F(Places, EveryFolderAndFileTheStartOpensIsCheckedWithItsLine) {
  // Builds wrong kinds of path before the table: a plain file, a folder owned by uid 65534, and a
  // symlink to mnt. Each row changes one line and expects exactly one error, of which only the
  // start is compared.
  if (geteuid() != 0) GTEST_SKIP() << "the box's folders are root's";
  ASSERT_EQ(Load(), std::vector<std::string>{});
  const std::string conf = dir_ + "/router.conf";
  std::ofstream(dir_ + "/a-file") << "x\n";
  (void)!std::system(("mkdir -p " + dir_ + "/theirs && chown 65534 " + dir_ + "/theirs").c_str());
  (void)!std::system(("ln -s " + dir_ + "/mnt " + dir_ + "/link").c_str());
  // 121 bytes long: refused because a control socket path inside it would be too long.
  const std::string long_dir = "/" + std::string(120, 's');
  struct {
    std::string change, error;
  } cases[] = {
      {"state_dir = " + dir_ + "/none/state",
       conf + ":7: state_dir: " + dir_ + "/none/state cannot be made: " + dir_ + "/none: No such file or directory"},
      {"state_dir = " + dir_ + "/a-file", conf + ":7: state_dir: " + dir_ + "/a-file is not a folder of root's"},
      {"state_dir = " + dir_ + "/theirs", conf + ":7: state_dir: " + dir_ + "/theirs is not a folder of root's"},
      {"state_dir = " + long_dir, conf + ":7: state_dir: too long for the control socket in it"},
      {"mount_root = " + dir_ + "/link", conf + ":6: mount_root: " + dir_ + "/link is not a folder of root's"},
      {"mount_root = " + dir_ + "/a-file/mnt",
       conf + ":6: mount_root: " + dir_ + "/a-file/mnt cannot be made: " + dir_ + "/a-file is not a folder"},
      {"watch_loop_dir = " + dir_ + "/no-sticks",
       conf + ":9: watch_loop_dir: " + dir_ + "/no-sticks: No such file or directory"},
      {"watch_loop_dir = " + dir_ + "/a-file", conf + ":9: watch_loop_dir: " + dir_ + "/a-file is not a folder"},
      {"samba_config = " + dir_ + "/etc/none.conf",
       conf + ":8: samba_config: " + dir_ + "/etc/none.conf: No such file or directory"},
      {"samba_config = " + dir_ + "/etc", conf + ":8: samba_config: " + dir_ + "/etc is not a file"},
      {"interface = 127.0.0.1 # the box itself", ""},
      {"state_dir = " + dir_ + "/state-to-come", ""},  // made at the start
  };
  for (const auto& c : cases) {
    const auto errors = Load({c.change});
    if (c.error.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{}) << c.change;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.change << ": " << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(errors.front().substr(0, c.error.size()), c.error);
  }
  // Pairings the start could not load.
  std::ofstream(dir_ + "/state/pairings") << "not pairings\n";
  const auto errors = Load();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().find(conf + ":7: state_dir: " + dir_ + "/state/pairings is damaged"), 0u) << errors.front();
}

TEST_F(Places, AFileOnlyRootMayReadSaysRunAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "plays root and another user";
  // Another user, as an admin would run --check without sudo.
  Write({});
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child drops to gid and uid 65534, loads the same file, and writes its error lines into the
  // pipe. The parent reads them until end of file and then checks that the child exited with 0.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Exit status 3 marks a failed privilege drop, which fails the parent's exit check.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string text;
    Config c;
    for (const std::string& e : LoadConfig(dir_ + "/router.conf", c)) text += e + "\n";
    (void)!write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  // Reads until the child closes its end, so all the error text is collected even beyond 4096
  // bytes.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string conf = dir_ + "/router.conf";
  // The 0600 password file and the pairings file in the 0700 state folder are each reported as
  // permission denied with the hint to run as root.
  EXPECT_NE(text.find(conf + ":5: share_password_file: " + dir_ + "/etc/password: Permission denied (run as root)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(conf + ":7: state_dir: " + dir_ + "/state/pairings: Permission denied (run as root)"),
            std::string::npos)
      << text;
}

// Needs no root: each missing secret file gets an error naming its key's line, found anywhere in
// the list rather than only first.
TEST(LoadConfig, ASecretFileThatCannotBeReadIsNamedWithItsLine) {
  char tmpl[] = "/tmp/shelvar-config-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/router.conf";
  {
    std::ofstream out(file);
    out << "interface = 127.0.0.1\nrouter_name = Box\nshare_user = root\n"
           "packet_key_file = " << dir << "/no-key\nshare_password_file = " << dir << "/no-password\n"
           "mount_root = /srv/a\nstate_dir = /srv/b\nallow_loopback = yes\n";
  }
  Config c;
  const auto errors = LoadConfig(file, c);
  const auto has = [&](const std::string& e) { return std::find(errors.begin(), errors.end(), e) != errors.end(); };
  EXPECT_TRUE(has(file + ":4: packet_key_file: " + dir + "/no-key: No such file or directory")) << errors.front();
  EXPECT_TRUE(has(file + ":5: share_password_file: " + dir + "/no-password: No such file or directory"))
      << errors.back();
  // No interface line: the addresses come from interface_file, checked like one.
  {
    std::ofstream out(file);
    out << "router_name = Box\nshare_user = root\ninterface_file = " << dir << "/found\n"
        << "share_password_file = /p\nmount_root = /srv/a\nstate_dir = /srv/b\n";
  }
  Config d;
  auto found = LoadConfig(file, d);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), file + ":3: interface_file: " + dir + "/found: No such file or directory (set interface)");
  std::ofstream(dir + "/found") << "# found at install\n10.0.0.300\n";
  Config e;
  found = LoadConfig(file, e);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), file + ":3: interface_file: " + dir + "/found: \"10.0.0.300\" is not an IPv4 address of a host");
  std::remove((dir + "/found").c_str());
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace router
