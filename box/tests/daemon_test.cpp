// The daemon on a scripted box: a full disk, programs that fail or hang,
// sends that find no buffer, floods of requests, devices that stay held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/hint.h"
#include "protocol/packet_cipher.h"
#include "protocol/paired_wire.h"

#include "daemon.h"
#include "status/report.h"
#include "sticks/filesystems.h"
#include "protocol/router_info.h"

namespace router {
namespace {

// A scripted Host that keeps files, mounts, children and sent datagrams in memory; each test sets
// the box's answers in these fields and reads back what the daemon did, and a field left alone
// behaves as on a box where everything works.
class FakeHost : public Host {
 public:
  // How a program run through Spawn behaves: `code` is its exit code, `hangs` keeps Reap reporting
  // it as running until it is killed, and `output` is what it prints.
  struct Program {
    int code = 0;
    bool hangs = false;
    std::string output;
  };
  // Milliseconds as NowMs reports them; only tests move it (through Advance or by direct
  // increments), never the daemon's own ticks.
  uint64_t now = 1000;
  // In-memory files by path: WriteFile stores here, and ReadFile answers a path never written with
  // an empty string.
  std::map<std::string, std::string> files;
  std::set<std::string> full;  // paths whose writes fail as on a full disk
  std::map<std::string, Program> programs;  // by argv[0]; anything else ends with 0
  // Every argv handed to Spawn, in order, whether the program hangs or not; Started(program)
  // counts these by argv[0].
  std::vector<std::vector<std::string>> started;
  // Children not yet reaped, pid to argv[0]; Reap finds the program's script through this and
  // erases the entry once it reports an end.
  std::map<pid_t, std::string> running;
  // Pids given to Kill; Reap reports them as killed even when their program hangs.
  std::set<pid_t> killed;
  pid_t next_pid = 100;
  // A nonzero send_error is returned by every Send in place of sending; `sent` counts only
  // datagrams of the original protocol's reply size.
  int send_error = 0, sent = 0;
  std::vector<uint64_t> sent_at;
  std::vector<discovery::Hint> hints;  // change hints, apart from the replies
  std::vector<std::vector<uint8_t>> paired;  // paired-protocol answers, apart from both
  // The NowMs value at each hint, parallel to `hints`, for the spacing checks.
  std::vector<uint64_t> hint_at;
  std::vector<BlockDevice> sticks;
  std::map<std::string, Filesystem> filesystems;  // by device path
  // Folders mounted now, by Mount or by a FUSE program that ended with 0; IsMountPoint and
  // ReadHead read it.
  std::set<std::string> mounts;
  // False makes every Mount fail with ENODEV, as on a kernel with no filesystem drivers at all.
  bool kernel_has = true;
  std::set<std::string> no_module;          // filesystem types this kernel has no driver for
  std::map<std::string, int> refuse_rw;     // type: the errno of a read-write mount
  std::set<std::string> missing;            // programs not installed
  // read_only_mounts are folders mounted read-only, guarded the folders Guard turned on, and
  // held_elsewhere the device paths DeviceFree reports as taken.
  std::set<std::string> read_only_mounts, guarded, held_elsewhere;
  std::vector<std::string> mount_calls;     // "type rw" or "type ro", in order
  std::map<pid_t, std::string> fuse_mounts;  // what a FUSE program mounts when it ends well
  bool fuse_falls_back_read_only = false;    // as ntfs-3g does with a volume Windows left in use
  int busy_unmounts = 0;  // so many unmounts fail with EBUSY
  // users answers Users (programs with files open under a folder) and holders answers Holders;
  // both are written as the log quotes them.
  std::vector<std::string> users, holders;
  // Counts Users calls, so the flood test can bound how often the daemon looks for users.
  int user_scans = 0;

  uint64_t NowMs() override { return now; }
  // A path in `full` fails with a disk-full message and leaves the earlier text in place, which
  // the include test relies on; the mode is ignored.
  std::string WriteFile(const std::string& path, const std::string& text, mode_t) override {
    if (full.count(path)) return "cannot write " + path + ".new: No space left on device";
    files[path] = text;
    return {};
  }
  std::string ReadFile(const std::string& path) override { return files.count(path) ? files[path] : ""; }
  // Runs nothing: it records argv and hands back a new pid with the read end of a pipe that
  // already holds the program's output. The write end is closed before returning, so the daemon
  // reads the output and then end-of-file. programs[argv[0]] adds a default entry for an unknown
  // program, which therefore ends with 0 and prints nothing.
  Child Spawn(const std::vector<std::string>& argv, const std::string&) override {
    started.push_back(argv);
    int fds[2];
    // O_NONBLOCK lets a read from the daemon's loop return at once instead of waiting on the pipe.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    const Program& p = programs[argv[0]];
    if (!p.output.empty() && write(fds[1], p.output.data(), p.output.size()) < 0) return {};
    close(fds[1]);
    running[next_pid] = argv[0];
    // A FUSE program that ends well has mounted its last argument.
    if (argv[0] == "fusefat" || argv[0] == "mount.exfat-fuse" || argv[0] == "ntfs-3g") fuse_mounts[next_pid] = argv.back();
    return {next_pid++, fds[0]};
  }
  // Answers as waitpid with WNOHANG does: -1 for a pid never started or already reaped, 0 for one
  // still running, else the pid with `status` encoded the kernel's way. Example: exit code 1 gives
  // status 1 << 8 = 256; a kill gives SIGKILL in the low bits.
  pid_t Reap(pid_t pid, int& status) override {
    if (!running.count(pid)) return -1;
    const Program& p = programs[running[pid]];
    // The kill is checked before `hangs`, so a hung program that the daemon killed ends at its
    // next reap.
    if (killed.count(pid)) status = SIGKILL;  // as the kernel encodes a kill
    else if (p.hangs) return 0;
    else status = p.code << 8;
    // Only a clean exit (status 0) counts as the FUSE program's mount; a killed or failing one
    // leaves its folder unmounted.
    if (status == 0 && fuse_mounts.count(pid)) {
      mounts.insert(fuse_mounts[pid]);
      if (fuse_falls_back_read_only) read_only_mounts.insert(fuse_mounts[pid]);
    }
    running.erase(pid);
    return pid;
  }
  void Kill(pid_t pid) override { killed.insert(pid); }
  // Tells the three kinds of datagram apart by size alone: a hint's size goes to `hints`, any size
  // but the reply's goes to `paired`, and a reply's size is counted in `sent`. Returns send_error,
  // 0 meaning sent.
  int Send(int, const void* data, size_t size, const sockaddr_in&) override {
    if (send_error) return send_error;
    if (size == discovery::kHintSize) {
      hints.push_back(*discovery::ParseHint(static_cast<const uint8_t*>(data), size));
      hint_at.push_back(now);
      return 0;
    }
    if (size != ::kDatagramSize) {
      paired.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      return 0;
    }
    ++sent;
    sent_at.push_back(now);
    return 0;
  }
  // Every plugged stick, whatever the arguments ask for.
  std::vector<BlockDevice> Sticks(bool, const std::vector<std::string>&) override { return sticks; }
  // operator[] gives a default Filesystem for a path that was never plugged.
  Filesystem Probe(const std::string& path, std::string&) override { return filesystems[path]; }
  std::vector<std::string> MountPointsOf(dev_t) override { return {}; }
  std::string BoxUseOf(const std::string&, const std::string&) override { return {}; }
  // Each call is recorded in mount_calls before anything else, so failed attempts show in the
  // order tried. The errors come in a fixed order: no driver (ENODEV), then a type that refuses
  // read-write, then EBUSY for a folder already mounted. A success marks the folder read-only or
  // clears that mark.
  int Mount(const std::string&, const std::string& folder, const std::string& type, const std::string&,
            bool read_only) override {
    mount_calls.push_back(type + (read_only ? " ro" : " rw"));
    if (!kernel_has || no_module.count(type)) return ENODEV;
    if (!read_only && refuse_rw.count(type)) return refuse_rw[type];
    if (mounts.count(folder)) return EBUSY;
    mounts.insert(folder);
    if (read_only) read_only_mounts.insert(folder);
    else read_only_mounts.erase(folder);
    return 0;
  }
  // While busy_unmounts is above 0, each call uses one up and fails with EBUSY: with 4, four calls
  // get EBUSY and the fifth unmounts. A folder not mounted gives EINVAL.
  int Unmount(const std::string& folder) override {
    if (busy_unmounts > 0) return --busy_unmounts, EBUSY;
    read_only_mounts.erase(folder);
    return mounts.erase(folder) ? 0 : EINVAL;
  }
  void Sync(const std::string&) override {}
  bool IsMountPoint(const std::string& path) override { return mounts.count(path) > 0; }
  std::vector<std::string> MountPointsUnder(const std::string&) override { return {}; }
  // The comma expression counts the scan and then returns `users`.
  std::vector<std::string> Users(const std::string&) override { return ++user_scans, users; }
  std::vector<std::string> Holders(const std::string&) override { return holders; }
  bool DeviceFree(const std::string& path) override { return !held_elsewhere.count(path); }
  bool HasProgram(const std::string& name) override { return !missing.count(name); }
  bool ReadOnly(const std::string& folder) override { return read_only_mounts.count(folder) > 0; }
  // Answers only for a file whose parent folder is mounted: "/m/sdb1/hiberfil.sys" needs "/m/sdb1"
  // in `mounts`. It then gives at most `size` bytes of the stored text, and otherwise an empty
  // string.
  std::string ReadHead(const std::string& path, size_t size) override {
    return mounts.count(path.substr(0, path.rfind('/'))) && files.count(path) ? files[path].substr(0, size) : "";
  }
  // Never fails; it only tracks which folders are guarded.
  std::string Guard(const std::string& folder, bool on) override {
    if (on) guarded.insert(folder);
    else guarded.erase(folder);
    return {};
  }

  // Adds a stick as the kernel would list it: dev_t numbers count up from 1 in plug order, the
  // disk defaults to the stick's own name, and its filesystem gets the uuid "uuid-" plus the name.
  // Plugging a name again adds a second entry.
  void Plug(const std::string& name, const std::string& type, const std::string& label, const std::string& disk = "") {
    sticks.push_back({name, static_cast<dev_t>(sticks.size() + 1), disk.empty() ? name : disk});
    filesystems["/dev/" + name] = {type, "uuid-" + name, label};
  }
  size_t Started(const std::string& program) const {
    size_t n = 0;
    for (const auto& argv : started) n += argv[0] == program;
    return n;
  }
};

// Each test gets a fresh temporary folder as mount root and state folder, and a host whose
// testparm lists one share of the box's own. The daemon is made only when the test calls
// Started(), so whatever it sets in config_ and host_ before that takes effect.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new folder's name.
    char tmpl[] = "/tmp/shelvar-daemon-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_.interfaces = {"192.168.1.2"};
    config_.router_name = "Test box";
    config_.share_user = "shelvar";
    config_.share_password = "secret";
    config_.mount_root = dir_;
    config_.state_dir = dir_ + "/state";
    config_.samba_config = "/etc/samba/smb.conf";
    // Most of what is tested here is the original protocol's.
    config_.legacy_protocol = true;
    // testparm prints the box's Samba configuration; the daemon takes its share names from it,
    // here one called "family", which the first test's label clashes with.
    host_.programs["testparm"].output = "Load smb config files\n[global]\n\tserver role = standalone\n\n[family]\n\tpath = /srv\n";
  }
  // Removes the folder and all the daemon wrote under it; the command's result is not checked.
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }

  Daemon& Started() {
    daemon_ = std::make_unique<Daemon>(config_, host_);
    daemon_->SetLog([this](const std::string& line) { log_.push_back(line); });
    daemon_->AddInterface(-1, "192.168.1.2", 2, 0xFFFFFF00);
    return *daemon_;
  }
  // Ticks until nothing is due now (children ended, replies sent).
  void Settle() {
    // The clock stands still, so only work due now is done; fifty ticks is the bound the tests
    // rely on to drain it.
    for (int i = 0; i < 50; ++i) daemon_->Tick();
  }
  // Moves the clock by `ms` and then settles, so every timer due within that span fires at the new
  // time.
  void Advance(uint64_t ms) {
    host_.now += ms;
    Settle();
  }
  // The share name in slot s of record 0, as text; empty when the slot is free.
  std::string Slot(int s) const { return FieldText(daemon_->Record(0).share_name[s]); }
  // A match is any log line that contains `text` anywhere.
  bool Logged(const std::string& text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // All log lines joined, printed when an expectation fails.
  std::string Log() const {
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }
  // What the daemon last wrote as its Samba include; empty before any write.
  std::string Include() { return host_.files[config_.state_dir + "/smb-shares.conf"]; }

  std::string dir_;
  Config config_;
  FakeHost host_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> log_;
};

// testparm lists [family]; a stick labelled FAMILY must not take that name though it differs only
// in case, so it gets the suffix _2 and the include holds only [FAMILY_2].
TEST_F(DaemonTest, ALabelNamedLikeOneOfTheBoxsSharesGetsANameOfItsOwn) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "FAMILY");
  d.Scan();
  Settle();
  EXPECT_EQ(Slot(0), "FAMILY_2") << Log();
  EXPECT_EQ(Include().find("[FAMILY]"), std::string::npos);
  EXPECT_NE(Include().find("[FAMILY_2]"), std::string::npos);
  EXPECT_TRUE(Logged("(its label's name is taken)")) << Log();
}

// With testparm ending in 1 the box's own share names are unknown, so no label can be checked
// against them: the stick is not shared and its check (e2fsck) is not even started.
TEST_F(DaemonTest, NoStickIsSharedWhenTheBoxsSharesCannotBeRead) {
  host_.programs["testparm"].code = 1;
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  EXPECT_EQ(Slot(0), "");
  EXPECT_TRUE(Logged("not shared: cannot read the box's Samba shares (testparm exit 1)")) << Log();
  EXPECT_EQ(host_.Started("e2fsck"), 0u);
}

// The include is written through a ".new" file, as the message shows; when that write fails the
// old include stays, the new stick is left unlisted and it is not left mounted.
TEST_F(DaemonTest, AFullDiskKeepsTheOldIncludeAndTheStickUnlisted) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  ASSERT_EQ(Slot(0), "photos") << Log();
  const std::string before = Include();
  host_.full.insert(config_.state_dir + "/smb-shares.conf");
  host_.Plug("sdc1", "ext4", "music");
  d.Scan();
  Settle();
  EXPECT_EQ(Slot(1), "");
  EXPECT_EQ(Include(), before);
  EXPECT_TRUE(Logged("the Samba include stays as it was: cannot write")) << Log();
  EXPECT_TRUE(Logged("stick sdc1 (ext4, label \"music\") not shared: the Samba include could not be written")) << Log();
  EXPECT_FALSE(host_.IsMountPoint(dir_ + "/sdc1")) << "a stick not shared stays mounted";
  // The mount record on a full disk: nothing is mounted that a later run would not know as its own.
  host_.full = {config_.state_dir + "/mounts"};
  host_.Plug("sdd1", "ext4", "third");
  d.Scan();
  Settle();
  EXPECT_TRUE(Logged("not shared: cannot keep a record of its mount")) << Log();
  EXPECT_FALSE(host_.IsMountPoint(dir_ + "/sdd1"));
}

// A failing reload of Samba is only logged; the stick keeps its slot.
TEST_F(DaemonTest, AFailingSmbcontrolIsLoggedAndTheStickStaysListed) {
  host_.programs["smbcontrol"].code = 1;
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  EXPECT_EQ(Slot(0), "photos");
  EXPECT_TRUE(Logged("samba: smbcontrol reload-config failed (is smbd running?)")) << Log();
}

// With no kernel drivers the FAT stick goes to fusefat, which hangs. A request while it runs is
// answered at once, TimeoutMs is at most 30 s so the loop wakes in time, and after 30 s the helper
// is killed and the stick is left unshared.
TEST_F(DaemonTest, AHungMountHelperDoesNotStopTheAnswers) {
  host_.kernel_has = false;
  host_.programs["fusefat"].hangs = true;
  Daemon& d = Started();
  host_.Plug("sdb1", "vfat", "MY STICK");
  d.Scan();
  Settle();
  ASSERT_EQ(host_.Started("fusefat"), 1u) << Log();
  d.Request(0, 0x0A000001, false, 0);
  EXPECT_EQ(host_.sent, 1) << "a request waited for the helper";
  EXPECT_LE(d.TimeoutMs(), 30000);
  Advance(30000);
  EXPECT_EQ(host_.killed.size(), 1u);
  EXPECT_TRUE(Logged("not shared: fusefat did not end within 30 s")) << Log();
  EXPECT_EQ(Slot(0), "");
}

TEST_F(DaemonTest, ARemovalWaitsForABusyUnmountWithoutStoppingTheAnswers) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  host_.busy_unmounts = 4;
  d.Request(0, 0x0A000001, true, 0);
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    Advance(200);
    const int before = host_.sent;
    d.Request(0, 0x0A000002 + static_cast<uint32_t>(i), false, 0);
    answered += host_.sent > before;
  }
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(Slot(0), "photos") << "listed while its unmount is tried";
  Advance(200);
  EXPECT_TRUE(Logged("stick photos in slot 0 removed as asked by 10.0.0.1: unmounted, it may be pulled out")) << Log();
  EXPECT_EQ(Slot(0), "");
}

// A holder left after the unmount keeps the stick listed; about 6 s later the log names the
// holder, and within a second of it letting go the removal finishes.
TEST_F(DaemonTest, AStickStillHeldAfterItsUnmountStaysListedAndTheLogNamesWho) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ntfs", "films");
  d.Scan();
  Settle();
  host_.holders = {"ntfs-3g (pid 77)"};
  d.Request(0, 0x0A000001, true, 0);
  Advance(200);
  Advance(200);
  EXPECT_EQ(Slot(0), "films");
  EXPECT_FALSE(Logged("may be pulled out"));
  Advance(6000);
  EXPECT_TRUE(Logged("stick films in slot 0 is unmounted but still held by ntfs-3g (pid 77): it stays listed")) << Log();
  EXPECT_EQ(Slot(0), "films");
  host_.holders.clear();
  Advance(1000);
  EXPECT_TRUE(Logged("removed as asked by 10.0.0.1: unmounted, it may be pulled out")) << Log();
  EXPECT_EQ(Slot(0), "");
}

// Three ways of serving a stick: fusefat for FAT when the kernel lacks vfat, ntfs-3g falling back
// to read-only, and the kernel for ext4. The include marks the FUSE FAT share read-only and vetoes
// the label entry fusefat lists as a file ("MY STICK" without its space).
TEST_F(DaemonTest, TheLogAndTheShareSayWhoServesAStickAndWhyItIsReadOnly) {
  host_.no_module = {"vfat"};
  host_.fuse_falls_back_read_only = true;
  Daemon& d = Started();
  host_.Plug("sdb1", "vfat", "MY STICK");
  host_.Plug("sdc1", "ntfs", "films");
  host_.Plug("sdd1", "ext4", "photos");
  d.Scan();
  Settle();
  EXPECT_TRUE(Logged("\"MY STICK\") mounted on " + dir_ + "/sdb1 through fusefat (FUSE), read-only: this kernel has "
                     "no FAT driver")) << Log();
  EXPECT_TRUE(Logged("mounted on " + dir_ + "/sdc1 through ntfs-3g (FUSE), read-only: not safely removed from "
                     "Windows (or Windows is hibernated): check it on a Windows PC")) << Log();
  EXPECT_TRUE(Logged("mounted on " + dir_ + "/sdd1 by the kernel (ext4)")) << Log();
  const std::string include = Include();
  EXPECT_NE(include.find("[MY STICK]\n   path = " + dir_ + "/sdb1\n   valid users = shelvar\n   force user = root\n"
                         "   read only = yes\n"), std::string::npos) << include;
  EXPECT_NE(include.find("   veto files = /MYSTICK/\n"), std::string::npos) << include;
  EXPECT_NE(include.find("[photos]\n   path = " + dir_ + "/sdd1\n   valid users = shelvar\n   force user = root\n"
                         "   read only = no\n"), std::string::npos) << include;
  // Each mount folder is guarded while it exists.
  EXPECT_EQ(host_.guarded, (std::set<std::string>{dir_ + "/sdb1", dir_ + "/sdc1", dir_ + "/sdd1"}));
}

// held_elsewhere plays a mount in another namespace: sdc1 is skipped at the scan, and sdb1,
// removed while still held, stays listed with its empty folder guarded through 8 s of retries.
// Once nothing holds either device, sdb1 is released and sdc1 is looked at again without a new
// scan.
TEST_F(DaemonTest, MayBePulledOutOnlyOnceNoMountAnywhereHoldsItAndAStickUsedElsewhereIsTakenUpLater) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  host_.Plug("sdc1", "ext4", "music");
  host_.held_elsewhere = {"/dev/sdc1"};  // mounted in another mount namespace
  d.Scan();
  Settle();
  EXPECT_TRUE(Logged("device sdc1 left alone: in use elsewhere (mounted in another mount namespace, or held)")) << Log();
  EXPECT_EQ(Slot(1), "");
  // A removal: unmounted here, yet another namespace still has it.
  host_.held_elsewhere.insert("/dev/sdb1");
  d.Request(0, 0x0A000001, true, 0);
  // Forty steps of 200 ms: 8 s of retries.
  for (int i = 0; i < 40; ++i) Advance(200);
  EXPECT_FALSE(Logged("may be pulled out")) << Log();
  EXPECT_TRUE(Logged("stick photos in slot 0 is unmounted but still held by a mount elsewhere (another mount "
                     "namespace): it stays listed")) << Log();
  EXPECT_EQ(Slot(0), "photos");
  EXPECT_EQ(host_.guarded.count(dir_ + "/sdb1"), 1u) << "the empty folder stays guarded while it exists";
  host_.held_elsewhere.clear();
  Advance(2000);
  EXPECT_TRUE(Logged("stick photos in slot 0 removed as asked by 10.0.0.1: unmounted, it may be pulled out")) << Log();
  EXPECT_EQ(host_.guarded.count(dir_ + "/sdb1"), 0u);
  // The other namespace let go of music too: taken up without a device event.
  EXPECT_TRUE(Logged("device sdc1 is no longer in use elsewhere: looked at afresh")) << Log();
  // music may take the freed slot 0 or slot 1, so the check only asks that one of the two is
  // named.
  EXPECT_NE(Slot(0) + Slot(1), "") << Log();
  EXPECT_TRUE(Logged("stick music plugged into slot")) << Log();
}

// ENOBUFS keeps the same reply for a second try; 100 ms later it is not yet sent and 200 ms later
// it is, so the gap between tries lies between those two.
TEST_F(DaemonTest, ReplyBufferFullTriesTheSameReplyAgain) {
  Daemon& d = Started();
  host_.send_error = ENOBUFS;
  d.Request(0, 0x0A000001, false, 0);
  EXPECT_EQ(host_.sent, 0);
  EXPECT_TRUE(Logged("reply on 192.168.1.2 not sent: No buffer space available")) << Log();
  host_.send_error = 0;
  Advance(100);
  EXPECT_EQ(host_.sent, 0) << "sent again before the gap";
  Advance(100);
  EXPECT_EQ(host_.sent, 1);
}

// 36,000 requests from 3,000 addresses over one second, half of them removals. The bounds: at most
// 6 replies spaced 200 ms or more, at most 6 user scans and 30 new log lines; after 10 s summary
// lines appear, and a new sender is answered within 200 ms.
TEST_F(DaemonTest, AFloodOfSpoofedSendersCostsFewRepliesLinesAndScans) {
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  host_.users = {"sleep (pid 9)"};
  const size_t lines_before = log_.size();
  const int sent_before = host_.sent;
  // 3,000 senders x 12 requests in one second, every other one a removal.
  for (int i = 0; i < 36000; ++i) {
    // The clock moves 1 ms every 36 requests: 36000 / 36 = 1000 steps, one second in all.
    if (i % 36 == 0) ++host_.now;
    d.Request(0, 0x0A000000u + static_cast<uint32_t>(i % 3000), i % 2 == 1, 0);
    d.Tick();
  }
  EXPECT_LE(host_.sent - sent_before, 6);
  // Each pair of consecutive replies in the whole test is checked, not only those of the flood.
  for (size_t i = 1; i < host_.sent_at.size(); ++i) EXPECT_GE(host_.sent_at[i] - host_.sent_at[i - 1], 200u);
  EXPECT_LE(host_.user_scans, 6);
  EXPECT_LE(log_.size() - lines_before, 30u) << Log();
  Advance(10000);
  EXPECT_TRUE(Logged("removals and")) << Log();
  EXPECT_TRUE(Logged("log lines dropped for too many requests")) << Log();
  // A real PC after the flood is answered.
  const int before = host_.sent;
  d.Request(0, 0xC0A80105, false, 0);
  Advance(200);
  EXPECT_EQ(host_.sent, before + 1);
}

// Six partitions on disk sdb with a limit of four slots per disk. While e2fsck hangs only one
// check is started, so checks of one disk run one after another; once it ends all six are checked,
// four listed, and the log names the limit.
TEST_F(DaemonTest, OneCheckPerDiskAndAFewSlotsPerDisk) {
  config_.slots_per_disk = 4;
  host_.programs["e2fsck"].hangs = true;
  Daemon& d = Started();
  // The fourth argument puts each partition on the disk "sdb".
  for (int p = 1; p <= 6; ++p) host_.Plug("sdb" + std::to_string(p), "ext4", "part" + std::to_string(p), "sdb");
  d.Scan();
  Settle();
  EXPECT_EQ(host_.Started("e2fsck"), 1u) << "checks of one disk at once";
  host_.programs["e2fsck"].hangs = false;
  Settle();
  EXPECT_EQ(host_.Started("e2fsck"), 6u);
  int listed = 0;
  for (int s = 0; s < kSlotCount; ++s) listed += !Slot(s).empty();
  EXPECT_EQ(listed, 4);
  EXPECT_TRUE(Logged("not shared: its disk sdb already has 4 sticks listed (slots_per_disk)")) << Log();
}


// A change is hinted three times with one counter, at least 250 ms apart within 800 ms, from the
// interface's own address; the removal's hints carry a larger counter. A second Daemon on the same
// host's files loads the kept state: its hint keeps the box id and counts on from above the last
// counter.
TEST_F(DaemonTest, EachChangeIsHintedAFewTimesWithACounterThatKeepsGrowingAcrossRestarts) {
  Daemon& d = Started();
  ASSERT_EQ(d.LoadHintState(), "");
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  ASSERT_EQ(Slot(0), "photos") << Log();
  // Eight steps of 100 ms.
  for (int i = 0; i < 8; ++i) Advance(100);
  ASSERT_EQ(host_.hints.size(), 3u);
  for (size_t i = 1; i < host_.hints.size(); ++i) {
    EXPECT_EQ(host_.hints[i].counter, host_.hints[0].counter);
    EXPECT_GE(host_.hint_at[i] - host_.hint_at[i - 1], 250u);  // never faster than once per 200 ms
  }
  EXPECT_EQ(host_.hints[0].address, 0xC0A80102u);
  const discovery::Hint first = host_.hints[0];
  EXPECT_NE(first.box_id, 0u);

  host_.sticks.clear();  // pulled out
  d.Scan();
  Settle();
  for (int i = 0; i < 10; ++i) Advance(100);
  EXPECT_EQ(Slot(0), "");
  ASSERT_EQ(host_.hints.size(), 6u);
  EXPECT_GT(host_.hints[3].counter, first.counter);

  // The next run: the same box, counting on from above anything sent.
  Daemon again(config_, host_);
  again.SetLog([](const std::string&) {});
  ASSERT_EQ(again.LoadHintState(), "");
  // Fifty ticks with the clock still send only the first hint of the new change, the seventh in
  // all.
  again.AddInterface(-1, "192.168.1.2", 2);
  host_.Plug("sdb1", "ext4", "photos");
  again.Scan();
  for (int i = 0; i < 50; ++i) again.Tick();
  ASSERT_EQ(host_.hints.size(), 7u) << Log();
  EXPECT_EQ(host_.hints[6].box_id, first.box_id);
  EXPECT_GT(host_.hints[6].counter, host_.hints[3].counter);
}

// With a pairing state kept, the hint's box id is the first eight bytes of its box_id read as a
// big-endian number: bytes A0 to A7 give 0xA0A1A2A3A4A5A6A7. The box-id file is present as well
// and is ignored.
TEST_F(DaemonTest, AHintNamesTheBoxByTheFirstHalfOfItsPairingIdentity) {
  PairingState pairing;
  for (size_t i = 0; i < pairing.box_id.size(); ++i) pairing.box_id[i] = static_cast<uint8_t>(0xA0 + i);
  host_.files[config_.state_dir + "/pairings"] = FormatPairingState(pairing);
  host_.files[config_.state_dir + "/box-id"] = "1111222233334444\n";  // an older box's own: no longer used
  Daemon& d = Started();
  ASSERT_EQ(d.LoadHintState(), "");
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  Advance(100);
  ASSERT_FALSE(host_.hints.empty()) << Log();
  EXPECT_EQ(host_.hints[0].box_id, 0xA0A1A2A3A4A5A6A7ull);
}

// Accepted: sixteen lowercase hex digits, here with a trailing newline. Rejected: empty, fifteen
// digits, uppercase, all zeros, and a non-hex letter.
TEST(KeptBoxId, OnlySixteenHexDigitsThatAreNotZero) {
  EXPECT_EQ(KeptBoxId("0123456789abcdef\n"), 0x0123456789abcdefull);
  for (const char* bad : {"", "0123456789abcde", "0123456789ABCDEF", "0000000000000000", "0123456789abcdeg"})
    EXPECT_FALSE(KeptBoxId(bad)) << bad;
}

// An unwritable hint counter makes LoadHintState fail; sharing goes on, but no hint is sent at
// all.
TEST_F(DaemonTest, NoHintIsSentWhenTheCounterCannotBeKept) {
  Daemon& d = Started();
  host_.full.insert(config_.state_dir + "/hint-counter");
  EXPECT_NE(d.LoadHintState(), "");
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  Advance(1000);
  EXPECT_EQ(Slot(0), "photos") << Log();  // shared all the same; agents poll
  EXPECT_TRUE(host_.hints.empty());
}

// Three smbpasswd behaviours in turn on one daemon: while the PC's account is being made its reply
// waits, yet another sender is answered within 200 ms; by 30 s later exactly one reply has come,
// Refused for a hang or a failure and Paired for success.
TEST_F(DaemonTest, APairingWaitsForItsAccountWithoutStoppingTheAnswers) {
  namespace paired = discovery::paired;
  struct Case {
    const char* what;
    FakeHost::Program smbpasswd;
    paired::PairStatus status;
    const char* logged;
  };
  const Case cases[] = {
      {"hangs", {0, true, ""}, paired::PairStatus::Refused, "refused: smbpasswd did not end within 30 s"},
      {"fails", {1, false, "no tdbsam"}, paired::PairStatus::Refused, "refused: smbpasswd -a shv-"},
      {"works", {0, false, ""}, paired::PairStatus::Paired, "paired with \"KITCHEN-PC\" at 192.168.1.100"},
  };
  // StartPairing needs the state folder; it is made here with mode 0700, as SetUp only names it.
  ASSERT_EQ(mkdir(config_.state_dir.c_str(), 0700), 0);
  config_.legacy_protocol = false;  // the paired PCs' accounts alone open the shares
  Daemon& d = Started();
  ASSERT_EQ(d.StartPairing(), "");
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  sockaddr_in pc{};
  pc.sin_family = AF_INET;
  pc.sin_addr.s_addr = htonl(0xC0A80164);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.programs["smbpasswd"] = c.smbpasswd;
    host_.paired.clear();
    // Each case gets a fresh code; keys derived from it seal the request as the agent would, with
    // a random nonce and agent_random.
    const std::string code = d.NewPairingCode("");
    paired::PairingKeys keys;
    ASSERT_TRUE(paired::DerivePairingKeys(code, keys));
    paired::PairRequest request;
    request.pc_name = "KITCHEN-PC";
    platform::crypto::RandomBytes(request.nonce, sizeof request.nonce);
    platform::crypto::RandomBytes(request.agent_random, sizeof request.agent_random);
    const auto datagram = paired::SealPairRequest(keys, request);
    d.Paired(0, datagram.data(), datagram.size(), pc);
    Advance(100);
    // The PC hears nothing before its account is there; everyone else is answered.
    EXPECT_EQ(host_.paired.empty(), c.smbpasswd.hangs);
    const int before = host_.sent;
    d.Request(0, 0x0A000001, false, 0);
    Advance(200);
    EXPECT_EQ(host_.sent, before + 1) << "a request waited for smbpasswd";
    Advance(30000);
    ASSERT_EQ(host_.paired.size(), 1u) << Log();
    paired::PairReply reply;
    ASSERT_TRUE(paired::OpenPairReply(host_.paired[0].data(), host_.paired[0].size(), keys, request.nonce, reply));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(Logged(c.logged)) << Log();
  }
  // Only the account that was made may open the share.
  const std::string include = Include();
  const size_t users = include.find("valid users = ");
  ASSERT_NE(users, std::string::npos) << include;
  const std::string line = include.substr(users, include.find('\n', users) - users);
  EXPECT_EQ(line.find("shv-"), line.rfind("shv-")) << line;
  EXPECT_NE(line.find("shv-"), std::string::npos) << line;
}

// One PC is paired and its later requests are built with its PC keys. Checked: junk and bad
// requests in its name neither silence it nor flood the log, a sender off the /24 gets nothing, a
// repeated request is answered once whatever its address, and a removal gives Busy with the
// holder's name, then UnderWay once the holder is gone.
TEST_F(DaemonTest, PairedPcsAreCountedByTheirKeyAndAnsweredOnTheLanAlone) {
  namespace paired = discovery::paired;
  ASSERT_EQ(mkdir(config_.state_dir.c_str(), 0700), 0);
  config_.legacy_protocol = false;
  Daemon& d = Started();
  ASSERT_EQ(d.StartPairing(), "");
  host_.Plug("sdb1", "ext4", "photos");
  d.Scan();
  Settle();
  const auto from = [](uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    return a;
  };
  const sockaddr_in pc = from(0xC0A80164);
  // One PC paired, as the agent does it.
  const std::string code = d.NewPairingCode("");
  paired::PairingKeys keys;
  ASSERT_TRUE(paired::DerivePairingKeys(code, keys));
  paired::PairRequest request;
  request.pc_name = "KITCHEN-PC";
  platform::crypto::RandomBytes(request.nonce, sizeof request.nonce);
  platform::crypto::RandomBytes(request.agent_random, sizeof request.agent_random);
  const auto pairing = paired::SealPairRequest(keys, request);
  d.Paired(0, pairing.data(), pairing.size(), pc);
  Advance(100);
  paired::PairReply paired_reply;
  ASSERT_EQ(host_.paired.size(), 1u) << Log();
  ASSERT_TRUE(paired::OpenPairReply(host_.paired[0].data(), host_.paired[0].size(), keys, request.nonce, paired_reply));
  uint8_t pc_key[32];
  paired::PcKeys pc_keys;
  // The PC's key comes from the code and both randoms; the keys for its later requests come from
  // that key.
  ASSERT_TRUE(paired::DerivePcKey(code, request.agent_random, paired_reply.box_random, pc_key));
  ASSERT_TRUE(paired::DerivePcKeys(pc_key, pc_keys));
  paired::Request last{};
  // Sends one request as this PC with a fresh nonce and keeps it in `last`, so OpenReply can match
  // the reply to it; `paired` is cleared first, so it then holds this request's answer alone.
  const auto ask = [&](paired::RequestKind kind, const uint8_t* ticket, const sockaddr_in& sender) {
    paired::Request r{};
    std::memcpy(r.pc_id, paired_reply.pc_id, 16);
    platform::crypto::RandomBytes(r.nonce, sizeof r.nonce);
    r.kind = kind;
    if (ticket) std::memcpy(r.ticket, ticket, 16);
    last = r;
    host_.paired.clear();
    const auto datagram = paired::BuildRequest(pc_keys, r);
    d.Paired(0, datagram.data(), datagram.size(), sender);
    return datagram;
  };

  // A flood of junk in the PC's own address and in a thousand others': the
  // PC is answered all the same, and the log holds a few lines and a summary.
  const size_t lines = log_.size();
  // Junk with a well-formed header (magic, version, PairRequest type) and filler after it, so it
  // passes the header and fails only when opened.
  std::vector<uint8_t> junk(paired::kPairRequestSize, 0x5A);
  std::memcpy(junk.data(), paired::kMagic, 4);
  junk[4] = paired::kVersion;
  junk[5] = static_cast<uint8_t>(paired::Type::PairRequest);
  for (uint32_t i = 0; i < 1000; ++i) {
    // Every other datagram comes from the PC's own address, the rest from 256 other addresses.
    d.Paired(0, junk.data(), junk.size(), i % 2 ? pc : from(0xC0A80200 + (i & 0xFF)));
    auto bad = paired::BuildRequest(pc_keys, last);
    // Flipping a bit of the last byte makes a datagram that fails to open under the PC keys.
    bad.back() ^= 1;
    d.Paired(0, bad.data(), bad.size(), pc);
  }
  EXPECT_LE(log_.size() - lines, 25u) << Log();
  ask(paired::RequestKind::Discovery, nullptr, pc);
  ASSERT_EQ(host_.paired.size(), 1u) << "the PC was silenced by datagrams in its name";
  paired::Reply reply;
  ASSERT_TRUE(paired::OpenReply(host_.paired[0].data(), host_.paired[0].size(), pc_keys, last, reply));
  Advance(10000);
  EXPECT_TRUE(Logged("log lines dropped for too many requests")) << Log();

  // A sender off the interface's subnet hears nothing, even with a good request.
  ask(paired::RequestKind::Discovery, nullptr, from(0x08080808));
  EXPECT_TRUE(host_.paired.empty());
  // The same request repeated, by whatever address, is answered once.
  const auto once = ask(paired::RequestKind::Discovery, nullptr, pc);
  EXPECT_EQ(host_.paired.size(), 1u);
  host_.paired.clear();
  // The same bytes again from 20 other LAN addresses: none is answered.
  for (uint32_t i = 0; i < 20; ++i) d.Paired(0, once.data(), once.size(), from(0xC0A80100 + i));
  EXPECT_TRUE(host_.paired.empty());

  // A removal of a stick a program holds: the reply says so and names it.
  ask(paired::RequestKind::Discovery, nullptr, pc);
  ASSERT_TRUE(paired::OpenReply(host_.paired[0].data(), host_.paired[0].size(), pc_keys, last, reply));
  host_.users = {"rsync (901)"};
  // The removal carries the ticket of the discovery reply just opened.
  ask(paired::RequestKind::Removal, reply.ticket, pc);
  ASSERT_EQ(host_.paired.size(), 1u);
  ASSERT_TRUE(paired::OpenReply(host_.paired[0].data(), host_.paired[0].size(), pc_keys, last, reply));
  EXPECT_TRUE(reply.to_removal);
  EXPECT_EQ(reply.outcome, paired::RemovalOutcome::Busy);
  EXPECT_EQ(reply.detail, "rsync (901)");
  // Let go: the next removal is under way, then the stick is gone.
  host_.users.clear();
  ask(paired::RequestKind::Removal, reply.ticket, pc);
  ASSERT_TRUE(paired::OpenReply(host_.paired[0].data(), host_.paired[0].size(), pc_keys, last, reply));
  EXPECT_EQ(reply.outcome, paired::RemovalOutcome::UnderWay);
  // Ten steps of 200 ms: the slot must empty within 2 s.
  for (int i = 0; i < 10; ++i) Advance(200);
  EXPECT_EQ(Slot(0), "") << Log();
}

// What `status` gets of each stick: its driver, and why one is not shared.
TEST_F(DaemonTest, StatusTellsEachSticksDriverStateAndWhyNot) {
  // Two sticks with kernel drivers, then, with kernel_has false, a FAT stick that must go through
  // fusefat. StickLines gives one line per stick, and each is split into words and parsed back as
  // `status` would.
  Daemon& d = Started();
  host_.Plug("sdb1", "ext4", "PHOTOS");
  host_.Plug("sdc1", "btrfs", "ODD");
  d.Scan();
  Settle();
  host_.kernel_has = false;
  host_.Plug("sdd1", "vfat", "CAMERA");
  d.Scan();
  Settle();
  std::map<std::string, StickStatus> seen;
  for (const std::string& line : d.StickLines()) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    StickStatus s;
    ASSERT_TRUE(ParseStickLine(words, s)) << line;
    seen[s.device] = s;
  }
  ASSERT_EQ(seen.size(), 3u);
  const StickStatus& photos = seen["sdb1"];
  EXPECT_EQ(photos.state, "shared");
  EXPECT_EQ(photos.share, "PHOTOS");
  EXPECT_EQ(photos.slot, 0);
  EXPECT_EQ(photos.driver, "ext4");
  EXPECT_FALSE(photos.fuse);
  EXPECT_EQ(photos.folder, dir_ + "/sdb1");
  // btrfs is not among the filesystems it shares.
  EXPECT_EQ(seen["sdc1"].state, "not-shared");
  EXPECT_EQ(seen["sdc1"].note, "a filesystem it does not share");
  // A kernel without FAT: read through fusefat, never written.
  const StickStatus& camera = seen["sdd1"];
  EXPECT_EQ(camera.state, "shared");
  EXPECT_EQ(camera.driver, "fusefat");
  EXPECT_TRUE(camera.fuse);
  EXPECT_TRUE(camera.read_only);
  EXPECT_NE(camera.read_only_why.find("this kernel has no FAT driver"), std::string::npos) << camera.read_only_why;
  EXPECT_EQ(camera.label, "CAMERA");
}

}  // namespace
}  // namespace router

namespace router {
namespace {

// Each case gives the stick's type, the host's missing modules, missing programs and types
// refusing read-write, then the expected description (or error) and the mount(2) attempts in
// order. Where a FUSE program is chosen, the test plays its mount.
TEST(DriverChoice, TheKernelFirstAFuseProgramOnlyWhereItHasNoneAndNeverAnUnsafeWrite) {
  struct Case {
    const char* what;
    const char* type;
    std::set<std::string> no_module, missing;
    std::map<std::string, int> refuse_rw;
    bool hibernated, falls_back_read_only;
    const char* driver;  // DescribeServed, or the error when nothing is mounted
    std::vector<std::string> mounts;
  };
  // The suffix DescribeServed adds for an NTFS volume it leaves read-only.
  const std::string unsafe = std::string(", read-only: ") + kUnsafeWindowsVolume;
  const Case cases[] = {
      // Not in /proc/filesystems until mount(2) loads it: the kernel's all the same.
      {"module not loaded yet", "vfat", {}, {}, {}, false, false, "by the kernel (vfat)", {"vfat rw"}},
      {"exFAT by the kernel", "exfat", {}, {}, {}, false, false, "by the kernel (exfat)", {"exfat rw"}},
      {"ext4", "ext4", {}, {}, {}, false, false, "by the kernel (ext4)", {"ext4 rw"}},
      {"FAT, ENODEV", "vfat", {"vfat"}, {}, {}, false, false,
       "through fusefat (FUSE), read-only: this kernel has no FAT driver; fusefat only reads it safely (the "
       "kernel's vfat module would make it writable)",
       {"vfat rw"}},
      {"FAT, ENODEV, no fusefat", "vfat", {"vfat"}, {"fusefat"}, {}, false, false,
       "this kernel has no FAT driver (vfat) and fusefat is not installed", {"vfat rw"}},
      {"exFAT, ENODEV", "exfat", {"exfat"}, {}, {}, false, false, "through mount.exfat-fuse (FUSE)", {"exfat rw"}},
      {"exFAT, ENODEV, FUSE missing", "exfat", {"exfat"}, {"mount.exfat-fuse"}, {}, false, false,
       "this kernel has no exFAT driver: install exfat-fuse (or the kernel's exfat module)", {"exfat rw"}},
      {"write-protected", "vfat", {}, {}, {{"vfat", EROFS}}, false, false,
       "by the kernel (vfat), read-only: the stick is write-protected", {"vfat rw", "vfat ro"}},
      {"NTFS, ntfs-3g installed", "ntfs", {}, {}, {}, false, false, "through ntfs-3g (FUSE)", {}},
      {"NTFS, ntfs-3g finds it unclean", "ntfs", {}, {}, {}, false, true, "through ntfs-3g (FUSE)", {}},
      {"NTFS by ntfs3", "ntfs", {}, {"ntfs-3g"}, {}, false, false, "by the kernel (ntfs3)",
       {"ntfs3 ro", "ntfs3 rw"}},
      {"NTFS by ntfs3, dirty", "ntfs", {}, {"ntfs-3g"}, {{"ntfs3", EINVAL}}, false, false, "by the kernel (ntfs3)",
       {"ntfs3 ro", "ntfs3 rw", "ntfs3 ro"}},
      {"NTFS by ntfs3, hibernated", "ntfs", {}, {"ntfs-3g"}, {}, true, false, "by the kernel (ntfs3)", {"ntfs3 ro"}},
      {"NTFS, no driver at all", "ntfs", {"ntfs3"}, {"ntfs-3g"}, {}, false, false,
       "this kernel has no NTFS driver: install ntfs-3g (or the kernel's ntfs3 module)", {"ntfs3 ro"}},
  };
  // A fresh FakeHost per case, so mount_calls holds only that case's attempts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.no_module = c.no_module;
    host.missing = c.missing;
    host.refuse_rw = c.refuse_rw;
    // A hiberfil.sys starting with "HIBR" plays a hibernated Windows; ReadHead hands it out only
    // once /m/sdb1 is mounted, and this case stops after the read-only mount.
    if (c.hibernated) host.files["/m/sdb1/hiberfil.sys"] = std::string("HIBR") + std::string(100, '\0');
    MountStep step = MountStick(host, c.type, "/dev/sdb1", "/m/sdb1", "MY STICK");
    EXPECT_EQ(host.mount_calls, c.mounts);
    // An error means nothing mounted and no program to run.
    if (!step.error.empty()) {
      EXPECT_EQ(step.error, c.driver);
      EXPECT_TRUE(step.program.empty());
      EXPECT_FALSE(host.IsMountPoint("/m/sdb1"));
      continue;
    }
    // Plays the FUSE program ending well: the folder mounted, read-only when ntfs-3g falls back,
    // then FuseMounted reads that state back.
    if (!step.program.empty()) {
      // The program mounts; ntfs-3g on its own falls back to read-only.
      ASSERT_EQ(step.program[0], step.served.driver);
      host.mounts.insert("/m/sdb1");
      if (c.falls_back_read_only) host.read_only_mounts.insert("/m/sdb1");
      FuseMounted(host, "/m/sdb1", step.served);
    }
    // Windows left the volume in use in three ways here: hibernated, ntfs3 refusing read-write, or
    // ntfs-3g falling back to read-only.
    const bool unsafe_windows = c.hibernated || c.refuse_rw.count("ntfs3") || c.falls_back_read_only;
    EXPECT_EQ(DescribeServed(step.served), c.driver + (unsafe_windows ? unsafe : ""));
    EXPECT_TRUE(host.IsMountPoint("/m/sdb1"));
    // A stick counts as read-only when its folder is mounted read-only or its FUSE program was
    // started read-only.
    EXPECT_EQ(host.ReadOnly("/m/sdb1") || (step.served.fuse && step.served.read_only), step.served.read_only);
  }
}

// FUSE programs get options that make root own every file with umask 077, and the fusefat line is
// read-only.
TEST(DriverChoice, FuseProgramsGetTheBoxsOwnerAndNeverWriteFat) {
  FakeHost host;
  host.no_module = {"vfat"};
  const MountStep fat = MountStick(host, "vfat", "/dev/sdb1", "/m/sdb1", "MY STICK");
  // Five words; index 2 holds the options.
  ASSERT_EQ(fat.program.size(), 5u);
  EXPECT_EQ(fat.program[2], "ro,nosuid,nodev,noexec,uid=0,gid=0,umask=077");
  EXPECT_EQ(fat.served.hidden_name, "MYSTICK") << "the label fusefat lists as a file";
  // An empty label is accepted for NTFS.
  const MountStep ntfs = MountStick(host, "ntfs", "/dev/sdc1", "/m/sdc1", "");
  EXPECT_EQ(ntfs.program[2], "norecover,windows_names,nosuid,nodev,noexec,uid=0,gid=0,umask=077");
  // A label that could break the Samba line is not named at all.
  EXPECT_EQ(MountStick(host, "vfat", "/dev/sdb1", "/m/sdb2", "A/B%C").served.hidden_name, "");
}

// Maps each checker exit code to share-or-not and a note: e2fsck's 1 and 2 share, 4 and 12 (which
// carries the 4 bit) do not; fsck.vfat's 2 means something else than e2fsck's; 127 is no program;
// -1 with a reason is a timeout, whose note is the reason.
TEST(CheckCodes, EachExitCodeOfTheCheckersToldApart) {
  struct Case {
    const char* program;
    int code;
    const char* why;
    bool share;
    const char* note;
  };
  // Only the first line of the output is quoted in the notes.
  const std::string said = "/dev/sdb1: recovering journal\nmore\n";
  const Case cases[] = {
      {"e2fsck", 0, "", true, ""},
      {"e2fsck", 1, "", true, "the check corrected errors: \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 2, "", true, "the check corrected errors: \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 4, "", false,
       "the check found errors it could not correct (exit 4): \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 12, "", false,
       "the check found errors it could not correct (exit 12): \"/dev/sdb1: recovering journal\""},
      {"fsck.exfat", 8, "", false,
       "the check could not run (an operational error: the device in use or unreadable) (exit 8): "
       "\"/dev/sdb1: recovering journal\""},
      {"e2fsck", 32, "", false, "the check was cancelled (exit 32): \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 16, "", false,
       "the checking program was called wrongly (a usage error) (exit 16): \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 128, "", false,
       "the checking program is broken (a shared-library error) (exit 128): \"/dev/sdb1: recovering journal\""},
      {"fsck.vfat", 1, "", true, "the check corrected errors: \"/dev/sdb1: recovering journal\""},
      {"fsck.vfat", 2, "", false, "the check could not run (fsck.vfat exit 2): \"/dev/sdb1: recovering journal\""},
      {"e2fsck", 127, "", false, "the checking program is not installed (e2fsck)"},
      {"e2fsck", -1, "e2fsck did not end within 300 s", false, "e2fsck did not end within 300 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + std::to_string(c.code));
    const CheckVerdict v = ReadCheck(c.program, c.code, c.why, said);
    EXPECT_EQ(v.share, c.share);
    EXPECT_EQ(v.note, c.note);
  }
  // The checker's words are hostile bytes like any label.
  EXPECT_EQ(ReadCheck("e2fsck", 4, "", "\n  \nbad\x1b[2J\n").note,
            "the check found errors it could not correct (exit 4): \"bad\\x1B[2J\"");
}

}  // namespace
}  // namespace router
