#include "daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/random.h>
#include <ctime>
#include "protocol/hint.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"
#include "group_socket.h"
#include "signal_pipe.h"
#include "protocol/ipv4.h"
#include "protocol/settings.h"
#include "throttle.h"

namespace router {

namespace {

// 's': stop; 'c': a child ended.
int g_signal_fd = -1;

// However many PCs ask, each interface sends at most one reply in this time:
// every reply is the same multicast datagram, and a PC listens for a second.
constexpr uint64_t kReplyGapMs = 200;
// A change is told by a few hints, in case one is lost; the same gap as the
// replies keeps an interface from sending them faster.
constexpr int kHintRepeats = 3;
constexpr uint64_t kHintGapMs = 250;
static_assert(kHintGapMs >= kReplyGapMs);
// The counter kept on disk runs this far ahead of the one in use, so that a
// crash never lets the next run count again from an older value.
constexpr uint64_t kCounterReserve = 1u << 16;
constexpr int kUnmountTries = 10;       // 200 ms apart: smbd lets go a moment after close-share
constexpr uint64_t kReleaseGraceMs = 6000;
constexpr uint64_t kStaleRetryMs = 2000;
constexpr uint64_t kSummaryMs = 10000;
constexpr int kHelperTimeoutMs = 30000;

// A descriptor of ours that is done with: a failed close loses nothing we
// wrote (pipes we read, folders we synced).
void CloseFd(int& fd) {
  if (fd >= 0) (void)close(fd);
  fd = -1;
}

bool IsExt(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

// The automatic check of each filesystem the daemon shares; none for NTFS,
// which ntfs-3g refuses to mount when it is not clean.
std::vector<std::string> FsckCommand(const std::string& type, const std::string& device) {
  if (IsExt(type)) return {"e2fsck", "-p", device};
  if (type == "vfat") return {"fsck.vfat", "-a", device};
  if (type == "exfat") return {"fsck.exfat", "-p", device};
  return {};
}

// Owner root and nobody else: smbd runs as root, and no local user of the box
// reads a stick.
constexpr char kPrivate[] = "uid=0,gid=0,umask=077";

std::string Quoted(const std::string& text) { return "\"" + EscapeForLog(text) + "\""; }

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

int InterfaceIndex(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* a = list; a && !index; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
        ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == address)
      index = static_cast<int>(if_nametoindex(a->ifa_name));
  freeifaddrs(list);
  return index;
}

}  // namespace

Daemon::Daemon(Config config, Host& host)
    : config_(std::move(config)),
      host_(host),
      log_([](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
      }),
      budget_(config_.replies_per_second, config_.reply_burst),
      desk_(config_, {[this](const std::string& line) { Log(line); },
                      [this](const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
                             PairingDesk::JobDone done) { RunJob(argv, input, timeout_ms, std::move(done)); },
                      [this] { AccountsChanged(); }}) {
  flags_.fill('1');
  flags_[26] = '\0';
  include_path_ = config_.state_dir + "/smb-shares.conf";
  mounts_path_ = config_.state_dir + "/mounts";
}

void Daemon::Log(const std::string& line) const { log_(line); }

std::string Daemon::Describe(const Stick& stick) const {
  return stick.device.name + " (" + (stick.fs.type.empty() ? "?" : stick.fs.type) + ", label " +
         Quoted(stick.fs.label) + ")";
}

Daemon::Stick* Daemon::Find(const std::string& name, uint64_t id) {
  const auto it = sticks_.find(name);
  return it != sticks_.end() && it->second.id == id ? &it->second : nullptr;
}

std::string Daemon::Start() {
  Settings().packet_key = config_.packet_key;
  umask(077);
  if (mkdir(config_.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "state_dir " + config_.state_dir + ": " + std::strerror(errno);
  if (mkdir(config_.mount_root.c_str(), 0700) != 0 && errno != EEXIST)
    return "mount_root " + config_.mount_root + ": " + std::strerror(errno);
  // An earlier version made it 0755: nobody but root may pass it.
  struct stat st {};
  if (lstat(config_.mount_root.c_str(), &st) != 0) return "mount_root " + config_.mount_root + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return "mount_root " + config_.mount_root + " is not a folder of root's";
  if ((st.st_mode & 07777) != 0700 && chmod(config_.mount_root.c_str(), 0700) != 0)
    return "mount_root " + config_.mount_root + ": " + std::strerror(errno);
  for (std::string& dir : config_.watch_loop_dirs) {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return "watch_loop_dir " + dir + ": " + std::strerror(errno);
    dir = real;
    std::free(real);
  }
  UnmountLeftovers();
  if (const std::string why = StartPairing(); !why.empty()) return why;
  // Without them the agents still find every change by polling.
  if (std::string why = LoadHintState(); !why.empty()) Log("no change hints: " + why);

  std::string output, why;
  const std::string& pw = config_.share_password;
  const int rc = RunProgram({"smbpasswd", "-c", config_.samba_config, "-s", "-a", config_.share_user},
                            pw + "\n" + pw + "\n", 30000, output, why);
  if (rc != 0)
    return "smbpasswd could not set the share user's Samba password: " +
           (rc < 0 ? why : "exit " + std::to_string(rc) + ": " + EscapeForLog(output));
  ListAccounts();
  // The include goes first: testparm must not see an earlier run's shares.
  if (!Publish()) return "cannot write the Samba include (the log says why)";

  for (const std::string& address : config_.interfaces) {
    const uint32_t a = *platform::ParseIPv4(address);
    const int sock = OpenGroupSocket(a);
    if (sock < 0) return "cannot listen on 234.2.2.7:14677 at " + address + ": " + std::strerror(errno);
    const int one = 1, buffer = 1 << 20;
    // The destination and the interface of each datagram are checked: a
    // request sent to the box's own address, or arriving elsewhere, is not one.
    if (fcntl(sock, F_SETFD, FD_CLOEXEC) != 0 || fcntl(sock, F_SETFL, O_NONBLOCK) != 0 ||
        setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
      return "cannot set up the socket at " + address + ": " + std::strerror(errno);
    // A bigger buffer only rides out a burst better: the default still works.
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const int index = InterfaceIndex(a);
    if (index <= 0) return "no interface has the address " + address;
    AddInterface(sock, address, index);
  }

  uevent_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = 1;  // the kernel's own events: there with or without udevd
  if (uevent_ < 0 || bind(uevent_, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0)
    return std::string("cannot listen to the kernel's device events: ") + std::strerror(errno);
  const int size = 1 << 20;
  // Lost events are caught by ENOBUFS and a full scan: the size only helps.
  (void)setsockopt(uevent_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

  if (std::string why = OpenSignalPipe(g_signal_fd, true); !why.empty()) return why;
  std::string served;
  for (const auto& i : interfaces_) served += " " + i.address;
  Log("serving as " + Quoted(config_.router_name) + " on" + served + "; sticks mount under " + config_.mount_root);
  Log(config_.legacy_protocol ? "answering paired PCs and the original protocol (legacy_protocol = yes)"
                              : "answering paired PCs only (legacy_protocol = no)");
  if (config_.legacy_protocol && config_.builtin_key)
    Log("warning: the original protocol runs under the built-in packet key: anyone with a copy of Shelvar "
        "can read the share password");
  Scan();
  return {};
}

void Daemon::AddInterface(int sock, const std::string& address, int index) {
  Interface iface;
  iface.address = address;
  iface.sock = sock;
  iface.index = index;
  interfaces_.push_back(iface);
}

int Daemon::TimeoutMs() const {
  // Idle, the daemon sleeps until a datagram or a device event: no timer runs.
  const uint64_t now = host_.NowMs();
  uint64_t due = UINT64_MAX;
  const auto at = [&](uint64_t t) { due = std::min(due, t); };
  for (const auto& [pid, job] : jobs_) at(job.deadline);
  for (const auto& i : interfaces_)
    if (i.wanted) at(i.sent_ms + kReplyGapMs);
  for (const auto& i : interfaces_)
    if (i.hints_left > 0 && !samba_busy_) at(i.hint_sent_ms + kHintGapMs);
  for (const auto& [name, s] : sticks_)
    if (s.state == State::Ejecting || s.state == State::Releasing) at(s.due_ms);
  for (const auto& [folder, when] : stale_mounts_) at(when);
  if (summary_due_) at(summary_due_);
  if (due == UINT64_MAX) return -1;
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

int Daemon::Run() {
  for (;;) {
    std::vector<pollfd> fds = {{g_signal_fd, POLLIN, 0}, {uevent_, POLLIN, 0}};
    for (const auto& i : interfaces_) fds.push_back({i.sock, POLLIN, 0});
    for (const auto& [pid, job] : jobs_)
      if (job.fd >= 0) fds.push_back({job.fd, POLLIN, 0});
    const size_t desk_from = fds.size();
    desk_.AddPollFds(fds);
    if (poll(fds.data(), fds.size(), TimeoutMs()) < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      StopAll();
      return 1;
    }
    if (fds[0].revents) {
      char buf[64];
      bool stop = false;
      for (ssize_t n; (n = read(g_signal_fd, buf, sizeof buf)) > 0;)
        stop = stop || std::memchr(buf, 's', static_cast<size_t>(n)) != nullptr;
      if (stop) break;
    }
    if (fds[1].revents) OnUevent();
    for (size_t i = 0; i < interfaces_.size(); ++i)
      if (fds[i + 2].revents & POLLIN) OnDatagrams(interfaces_[i]);
    desk_.OnPoll(std::vector<pollfd>(fds.begin() + static_cast<std::ptrdiff_t>(desk_from), fds.end()));
    Tick();
  }
  Log("stopping: no stick is shared any more");
  StopAll();
  return 0;
}

void Daemon::OnUevent() {
  bool block = false;
  for (;;) {
    char buf[8192];
    const ssize_t n = recv(uevent_, buf, sizeof buf - 1, 0);
    if (n < 0) {
      // The kernel dropped events for a full buffer: look at every device.
      if (errno == ENOBUFS) block = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;
    }
    buf[n] = '\0';
    std::string action, devname, subsystem;
    for (size_t i = 0; i < static_cast<size_t>(n); i += std::strlen(buf + i) + 1) {
      const std::string field(buf + i);
      if (field.compare(0, 7, "ACTION=") == 0) action = field.substr(7);
      else if (field.compare(0, 8, "DEVNAME=") == 0) devname = field.substr(8);
      else if (field.compare(0, 10, "SUBSYSTEM=") == 0) subsystem = field.substr(10);
    }
    if (subsystem != "block") continue;
    block = true;
    if (devname.compare(0, 5, "/dev/") == 0) devname = devname.substr(5);
    if (!IsDeviceName(devname)) continue;
    // A loop device pulled while mounted stays in sysfs until its last close:
    // the remove event is what says it is gone.
    if (action == "remove") removed_.insert(devname);
    else if (action == "add" || action == "change") removed_.erase(devname);
  }
  if (block) Scan();
}

void Daemon::Scan() {
  std::vector<BlockDevice> present = host_.Sticks(config_.watch_usb, config_.watch_loop_dirs);
  present.erase(std::remove_if(present.begin(), present.end(),
                               [&](const BlockDevice& d) { return removed_.count(d.name) > 0; }),
                present.end());
  for (auto it = sticks_.begin(); it != sticks_.end();) {
    const auto here = std::find_if(present.begin(), present.end(), [&](const BlockDevice& d) {
      return d.name == it->first && d.devno == it->second.device.devno;
    });
    if (here != present.end()) {
      ++it;
      continue;
    }
    // A check killed here starts the next one of its disk when it has ended.
    Pulled(it->second);
    it = sticks_.erase(it);
  }
  for (const BlockDevice& d : present)
    if (!sticks_.count(d.name)) Plugged(d);
}

void Daemon::Plugged(const BlockDevice& device) {
  Stick& stick = sticks_[device.name];
  stick.device = device;
  stick.id = next_id_++;
  stick.state = State::Refused;
  const std::string path = "/dev/" + device.name;
  if (const auto points = host_.MountPointsOf(device.devno); !points.empty()) {
    stick.mounted_elsewhere = true;
    Log("device " + device.name + " left alone: mounted elsewhere (" + EscapeForLog(points.front()) + ")");
    return;
  }
  // A partition of a disk the box itself uses (its boot disk on USB, an
  // automount, swap) is never checked or shared, mounted or not.
  if (const std::string use = host_.BoxUseOf(device.disk, config_.mount_root); !use.empty()) {
    Log("device " + device.name + " left alone: its disk " + device.disk + " is the box's own (" + use + ")");
    return;
  }
  std::string why;
  stick.fs = host_.Probe(path, why);
  if (!why.empty()) {
    Log("device " + device.name + " not shared: " + why);
    return;
  }
  const std::string& type = stick.fs.type;
  if (type.empty()) {
    Log("device " + device.name + " not shared: no filesystem found");
    return;
  }
  if (!IsExt(type) && type != "vfat" && type != "exfat" && type != "ntfs") {
    Log("device " + Describe(stick) + " not shared: a filesystem it does not share");
    return;
  }
  stick.key = stick.fs.uuid.empty() ? "device " + device.name : stick.fs.uuid;
  // The names the box's Samba already has, in every file it loads, as they
  // are now: the admin may have changed them since the last stick.
  stick.state = State::Naming;
  const std::set<std::string> ours_before = published_;
  RunJob({"testparm", "-s", config_.samba_config}, "", kHelperTimeoutMs,
         [this, name = device.name, id = stick.id, ours_before](int code, const std::string& output,
                                                                 const std::string& why) {
           Stick* s = Find(name, id);
           if (!s || s->state != State::Naming) return;
           if (code != 0) {
             s->state = State::Refused;
             Log("stick " + Describe(*s) + " not shared: cannot read the box's Samba shares (" +
                 (why.empty() ? "testparm exit " + std::to_string(code) : why) + ")");
             return;
           }
           admin_shares_.clear();
           for (const std::string& n : SectionNames(output))
             if (!ours_before.count(n) && !published_.count(n)) admin_shares_.insert(n);
           Named(*s);
         });
}

void Daemon::Named(Stick& stick) {
  const bool busy_disk = std::any_of(sticks_.begin(), sticks_.end(), [&](const auto& s) {
    return s.second.state == State::Checking && s.second.device.disk == stick.device.disk;
  });
  // One check per disk at a time: a disk of many partitions is not read
  // everywhere at once.
  if (busy_disk) {
    stick.state = State::Waiting;
    return;
  }
  StartCheck(stick);
}

void Daemon::StartWaitingOn(const std::string& disk) {
  for (auto& [name, s] : sticks_)
    if (s.state == State::Checking && s.device.disk == disk) return;
  for (auto& [name, s] : sticks_)
    if (s.state == State::Waiting && s.device.disk == disk) {
      StartCheck(s);
      if (s.state == State::Checking) return;
    }
}

void Daemon::StartCheck(Stick& stick) {
  const std::vector<std::string> fsck = FsckCommand(stick.fs.type, "/dev/" + stick.device.name);
  if (fsck.empty()) {
    MountAndShare(stick);
    return;
  }
  stick.state = State::Checking;
  Log("stick " + Describe(stick) + " plugged in: checking it (" + fsck[0] + ")");
  const pid_t pid = RunJob(fsck, "", config_.fsck_timeout_seconds * 1000,
         [this, name = stick.device.name, id = stick.id, disk = stick.device.disk](int code, const std::string&,
                                                                                    const std::string& why) {
           if (Stick* s = Find(name, id); s && s->state == State::Checking) Checked(*s, code, why);
           StartWaitingOn(disk);
         });
  if (pid > 0) stick.job = pid;
}

void Daemon::Checked(Stick& stick, int code, const std::string& why) {
  stick.state = State::Refused;
  stick.job = -1;
  // 0: clean; 1: errors corrected; 2: corrected, reboot advised (for a root
  // filesystem only). Anything else leaves errors on the stick.
  if (why.empty() && (code == 0 || code == 1 || code == 2)) {
    if (code != 0) Log("stick " + Describe(stick) + ": the check corrected errors");
    MountAndShare(stick);
    return;
  }
  std::string reason = why;
  if (code == 127) reason = "the checking program is not installed";
  if (reason.empty()) reason = "the check found errors it could not correct (exit " + std::to_string(code) + ")";
  Log("stick " + Describe(stick) + " not shared: " + reason);
}

void Daemon::MountAndShare(Stick& stick) {
  stick.state = State::Refused;
  const auto on_disk = std::count_if(sticks_.begin(), sticks_.end(), [&](const auto& s) {
    return s.second.slot >= 0 && s.second.device.disk == stick.device.disk;
  });
  if (on_disk >= config_.slots_per_disk) {
    Log("stick " + Describe(stick) + " not shared: its disk " + stick.device.disk + " already has " +
        std::to_string(on_disk) + " sticks listed (slots_per_disk)");
    return;
  }
  const std::string path = "/dev/" + stick.device.name;
  const std::string folder = config_.mount_root + "/" + stick.device.name;
  const std::string& type = stick.fs.type;
  std::string why;
  if (host_.IsMountPoint(folder)) {
    why = folder + " is still mounted";
  } else if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "mkdir " + folder + ": " + std::strerror(errno);
  } else if (!Remember(folder, true)) {
    why = "cannot keep a record of its mount";
  }
  if (!why.empty()) {
    Log("stick " + Describe(stick) + " not shared: " + why);
    return;
  }
  stick.folder = folder;
  const std::string kernel_type = type == "ntfs" ? "ntfs3" : type;
  if (host_.KernelHas(kernel_type)) {
    const int err = host_.Mount(path, folder, kernel_type, IsExt(type) ? "" : kPrivate);
    Mounted(stick, err ? "mount: " + std::string(std::strerror(err)) : "");
    return;
  }
  // The kernel has no driver for it: the FUSE program does the mount.
  const std::string options = std::string("nosuid,nodev,noexec,") + kPrivate;
  std::vector<std::string> argv;
  if (type == "vfat") argv = {"fusefat", "-o", "rw+," + options, path, folder};
  else if (type == "exfat") argv = {"mount.exfat-fuse", "-o", options, path, folder};
  else if (type == "ntfs") argv = {"ntfs-3g", "-o", options, path, folder};
  if (argv.empty()) {
    Mounted(stick, "no way to mount " + type);
    return;
  }
  stick.state = State::Mounting;
  const pid_t pid = RunJob(argv, "", kHelperTimeoutMs,
         [this, name = stick.device.name, id = stick.id, folder, program = argv[0]](
             int code, const std::string& output, const std::string& why) {
           std::string reason = why;
           if (reason.empty() && code != 0)
             reason = program + " failed (exit " + std::to_string(code) + "): " + EscapeForLog(output);
           if (reason.empty() && !host_.IsMountPoint(folder)) reason = program + " mounted nothing";
           Stick* s = Find(name, id);
           if (s && s->state == State::Mounting) {
             Mounted(*s, reason);
           } else if (host_.IsMountPoint(folder)) {
             // Pulled out while its helper ran: the mount goes like any other stale one.
             stale_mounts_[folder] = 0;
           }
         });
  if (pid > 0) stick.job = pid;
}

void Daemon::Mounted(Stick& stick, const std::string& why) {
  stick.state = State::Refused;
  stick.job = -1;
  const auto give_up = [&](const std::string& reason) {
    stick.state = State::Refused;
    if (host_.IsMountPoint(stick.folder) && host_.Unmount(stick.folder) != 0) stale_mounts_[stick.folder] = 0;
    if (!stale_mounts_.count(stick.folder)) {
      // Empty and ours: a failure leaves at worst an empty folder behind.
      (void)rmdir(stick.folder.c_str());  // ours; at worst an empty folder stays
      Remember(stick.folder, false);
    }
    stick.folder.clear();
    Log("stick " + Describe(stick) + " not shared: " + reason);
  };
  if (!why.empty()) return give_up(why);
  std::vector<std::string> taken(admin_shares_.begin(), admin_shares_.end());
  for (const auto& [name, other] : sticks_)
    if (other.slot >= 0 || other.state == State::Shared) taken.push_back(other.share);
  stick.share = ShareNameFromLabel(stick.fs.label, taken);
  if (!List(stick)) return give_up("every slot is taken");
  stick.state = State::Shared;
  // Shared before listed: an agent connects as soon as it sees the name.
  if (!Publish()) {
    Unlist(stick, true);
    return give_up("the Samba include could not be written");
  }
  std::string note;
  if (Lower(stick.share) != Lower(ShareNameFromLabel(stick.fs.label, {})))
    note = " (its label's name is taken)";
  Log("stick " + stick.share + " plugged into slot " + std::to_string(stick.slot) + ": " + Describe(stick) +
      " mounted on " + stick.folder + note);
}

bool Daemon::List(Stick& stick) {
  const auto slot = slots_.Take(stick.key);
  if (!slot) return false;
  stick.slot = *slot;
  flags_[static_cast<size_t>(*slot)] = '1';
  Changed();
  return true;
}

void Daemon::Unlist(Stick& stick, bool safely) {
  if (stick.slot < 0) return;
  slots_.Free(stick.slot);
  // The agent tells a stick pulled without removal by this flag.
  flags_[static_cast<size_t>(stick.slot)] = safely ? '1' : '0';
  stick.slot = -1;
  Changed();
}

uint64_t Daemon::BoxIdentity() {
  // One identity: a hint names the box by the first half of the one its
  // pairings rest on, so that a paired agent knows whose hint it is.
  PairingState pairing;
  std::string why;
  const std::string state = host_.ReadFile(config_.state_dir + "/pairings");
  if (!state.empty() && ParsePairingState(state, pairing, why)) {
    uint64_t id = 0;
    for (size_t i = 0; i < 8; ++i) id = (id << 8) | pairing.box_id[i];
    if (id != 0) return id;
  }
  // Without pairings (they are made before the hints start, so only when
  // that file cannot be read): made once and kept, as before there were any.
  const std::string path = config_.state_dir + "/box-id";
  if (const auto kept = KeptBoxId(host_.ReadFile(path))) return *kept;
  uint64_t id = 0;
  while (id == 0)
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(id));
  if (const std::string why = host_.WriteFile(path, text, 0600); !why.empty()) {
    Log("cannot keep the box's identity: " + why);
    return 0;
  }
  return id;
}

std::string Daemon::KeepCounter(uint64_t value) {
  return host_.WriteFile(config_.state_dir + "/hint-counter", std::to_string(value) + "\n", 0600);
}

std::string Daemon::LoadHintState() {
  box_id_ = BoxIdentity();
  if (box_id_ == 0) return "cannot make the box's identity in " + config_.state_dir;
  // The kept value, or the wall clock when the file is lost: either way above
  // anything an earlier run can have sent.
  const uint64_t kept = std::strtoull(host_.ReadFile(config_.state_dir + "/hint-counter").c_str(), nullptr, 10);
  const uint64_t seeded = static_cast<uint64_t>(std::time(nullptr)) << 16;
  hint_counter_ = std::max(kept, seeded);
  hint_reserved_ = hint_counter_ + kCounterReserve;
  if (const std::string why = KeepCounter(hint_reserved_); !why.empty()) {
    box_id_ = 0;
    return "cannot keep the change counter: " + why;
  }
  return {};
}

void Daemon::Changed() {
  if (box_id_ == 0) return;
  ++hint_counter_;
  if (hint_counter_ >= hint_reserved_) {
    if (const std::string why = KeepCounter(hint_counter_ + kCounterReserve); !why.empty()) {
      // Counting on could repeat a counter after a crash: no hints until written.
      --hint_counter_;
      Log("no change hints: cannot keep the change counter: " + why);
      return;
    }
    hint_reserved_ = hint_counter_ + kCounterReserve;
  }
  // Sent from the loop's Tick, once what changed is published.
  for (Interface& iface : interfaces_) iface.hints_left = kHintRepeats;
}

void Daemon::SendHint(Interface& iface, uint64_t now) {
  if (iface.hints_left <= 0 || (iface.hint_sent_ms != 0 && now < iface.hint_sent_ms + kHintGapMs)) return;
  // An agent that asks at once must find the share: smbd reloads it first.
  if (samba_busy_) return;
  uint8_t datagram[discovery::kHintSize];
  discovery::BuildHint(datagram, {box_id_, *platform::ParseIPv4(iface.address), hint_counter_});
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  --iface.hints_left;
  iface.hint_sent_ms = now;
  // A lost hint costs only time: the agents' own polls still find the change.
  if (const int err = host_.Send(iface.sock, datagram, sizeof datagram, group); err != 0 && log_budget_.Allow(now))
    Log("change hint on " + iface.address + " not sent: " + std::strerror(err));
}

bool Daemon::Remember(const std::string& folder, bool made) {
  std::set<std::string> next = own_mounts_;
  if (made) next.insert(folder);
  else next.erase(folder);
  if (next == own_mounts_) return true;
  std::string text;
  for (const std::string& f : next) text += f + "\n";
  if (const std::string why = host_.WriteFile(mounts_path_, text, 0600); !why.empty()) {
    Log("cannot keep the record of its mounts: " + why);
    return false;
  }
  own_mounts_ = next;
  return true;
}

void Daemon::UnmountLeftovers() {
  std::vector<std::string> recorded;
  const std::string text = host_.ReadFile(mounts_path_);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string folder = text.substr(start, end - start);
    start = end + 1;
    // Only a folder of ours, whatever the file says.
    if (IsSafePath(folder) && Inside(folder, config_.mount_root)) recorded.push_back(folder);
  }
  own_mounts_.insert(recorded.begin(), recorded.end());
  // Deepest first: a mount inside another goes before it.
  std::sort(recorded.begin(), recorded.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& folder : recorded) {
    if (!host_.IsMountPoint(folder)) {
      (void)rmdir(folder.c_str());  // an empty folder of ours, or nothing
      Remember(folder, false);
      continue;
    }
    host_.Sync(folder);
    if (const int err = host_.Unmount(folder); err != 0) {
      const auto users = host_.Users(folder);
      Log("a mount left by an earlier run stays until it is free: umount " + folder + ": " + std::strerror(err) +
          (users.empty() ? "" : " (in use by " + Joined(users) + ")"));
      stale_mounts_[folder] = host_.NowMs() + kStaleRetryMs;
      continue;
    }
    (void)rmdir(folder.c_str());  // ours, and empty once unmounted
    Remember(folder, false);
    Log("unmounted " + folder + ", left by an earlier run");
  }
  for (const std::string& point : host_.MountPointsUnder(config_.mount_root))
    if (!own_mounts_.count(point))
      Log("left alone: " + EscapeForLog(point) + " is mounted under mount_root, but not by this daemon");
}

void Daemon::Tick() {
  const uint64_t now = host_.NowMs();
  PumpJobs(now);
  for (auto& [name, stick] : sticks_) {
    if (stick.state == State::Ejecting && now >= stick.due_ms) TryEject(stick, now);
    if (stick.state == State::Releasing && now >= stick.due_ms) TryRelease(stick, now);
  }
  TryStaleMounts(now);
  for (Interface& iface : interfaces_) {
    SendDue(iface, now);
    SendHint(iface, now);
  }
  Summarize(now);
}

void Daemon::TryStaleMounts(uint64_t now) {
  bool rescan = false;
  for (auto it = stale_mounts_.begin(); it != stale_mounts_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    const std::string folder = it->first;
    if (host_.IsMountPoint(folder) && host_.Unmount(folder) != 0) {
      it->second = now + kStaleRetryMs;
      ++it;
      continue;
    }
    (void)rmdir(folder.c_str());  // ours, and empty once unmounted
    Remember(folder, false);
    Log("unmounted " + folder + " at last");
    it = stale_mounts_.erase(it);
    // The stick it held may be one left alone for that mount: looked at afresh.
    for (auto s = sticks_.begin(); s != sticks_.end();)
      s = s->second.mounted_elsewhere ? sticks_.erase(s) : std::next(s);
    rescan = true;
  }
  if (rescan) Scan();
}

void Daemon::Pulled(Stick& stick) {
  // A stick that drops off the bus unasked is, on a Pi, most often one its
  // USB ports could no longer power.
  const auto power_note = [this] {
    if (const auto flags = ReadThrottled("/sys"))
      if (const std::string note = UnderVoltageNote(*flags); !note.empty()) Log(note);
  };
  if (stick.job > 0 && jobs_.count(stick.job)) host_.Kill(stick.job);
  switch (stick.state) {
    case State::Naming:
    case State::Waiting:
    case State::Checking:
    case State::Mounting:
      Log("stick " + Describe(stick) + " pulled out during its check");
      power_note();
      return;
    case State::Releasing:
      Unlist(stick, true);
      Log("stick " + stick.share + " pulled out after its removal, while still held");
      Remember(stick.folder, false);
      return;
    case State::Ejected:
      Log("stick " + stick.share + " pulled out after its removal");
      return;
    case State::Refused:
      return;
    case State::Shared:
    case State::Ejecting:
      break;
  }
  const int slot = stick.slot;
  stick.state = State::Refused;
  Unlist(stick, false);
  Publish();
  Log("stick " + stick.share + " pulled out of slot " + std::to_string(slot) + " without removal");
  power_note();
  host_.Sync(stick.folder);
  if (const int err = host_.Unmount(stick.folder); err != 0) {
    Log("its mount stays until it is free: umount " + stick.folder + ": " + std::strerror(err));
    stale_mounts_[stick.folder] = host_.NowMs() + kStaleRetryMs;
    return;
  }
  (void)rmdir(stick.folder.c_str());  // ours, and empty once unmounted
  Remember(stick.folder, false);
}

void Daemon::Removal(int slot, const std::string& from) {
  const auto it = std::find_if(sticks_.begin(), sticks_.end(), [&](const auto& s) { return s.second.slot == slot; });
  if (it == sticks_.end()) {
    Log("removal of slot " + std::to_string(slot) + " asked by " + from + ": no stick there");
    return;
  }
  Stick& stick = it->second;
  if (stick.state != State::Shared) return;  // its removal is under way already
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(slot);
  // Files still open (another PC writes on it, a program on the box): the
  // stick stays shared and listed rather than lose what they write.
  if (const auto users = host_.Users(stick.folder); !users.empty()) {
    Log(head + " stays shared: removal asked by " + from + ", but it is in use by " + Joined(users));
    return;
  }
  stick.state = State::Ejecting;
  if (!Publish()) {
    stick.state = State::Shared;
    Log(head + " stays shared: removal asked by " + from + ", but the Samba include could not be written");
    return;
  }
  stick.asked_by = from;
  stick.tries = 0;
  stick.synced = false;
  // The data goes to the stick before anything says it may go, by a child:
  // writing out a full cache takes as long as the stick makes it take.
  stick.due_ms = UINT64_MAX;
  RunJob({"sync", "-f", stick.folder}, "", kHelperTimeoutMs,
         [this, name = stick.device.name, id = stick.id](int code, const std::string&, const std::string& why) {
           Stick* s = Find(name, id);
           if (!s || s->state != State::Ejecting) return;
           // A sync that failed shows again in the unmount, which writes out what is left.
           if (code != 0) Log("stick " + s->share + ": sync: " + (why.empty() ? "exit " + std::to_string(code) : why));
           s->synced = true;
           s->due_ms = host_.NowMs();
         });
}

void Daemon::TryEject(Stick& stick, uint64_t now) {
  // smbd must have been told to close the share before an unmount can work.
  if (samba_busy_) {
    stick.due_ms = now + 50;
    return;
  }
  if (!stick.synced) return;
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(stick.slot);
  const int err = host_.Unmount(stick.folder);
  if (err == EBUSY && ++stick.tries < kUnmountTries) {
    stick.due_ms = now + 200;
    return;
  }
  if (err != 0) {
    std::string why = "umount " + stick.folder + ": " + std::strerror(err);
    if (const auto users = host_.Users(stick.folder); !users.empty()) why += " (in use by " + Joined(users) + ")";
    stick.state = State::Shared;
    Publish();
    Log(head + " stays shared: removal asked by " + stick.asked_by + ", but " + why);
    return;
  }
  // A FUSE program may still be writing out what it held: the stick is done
  // when no process holds the device any more.
  stick.state = State::Releasing;
  stick.told_held = false;
  stick.grace_end_ms = now + kReleaseGraceMs;
  TryRelease(stick, now);
}

void Daemon::TryRelease(Stick& stick, uint64_t now) {
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(stick.slot);
  const auto holders = host_.Holders("/dev/" + stick.device.name);
  if (holders.empty()) {
    (void)rmdir(stick.folder.c_str());  // ours, and empty once unmounted
    Remember(stick.folder, false);
    Unlist(stick, true);
    stick.state = State::Ejected;
    Log(head + " removed as asked by " + stick.asked_by + ": unmounted, it may be pulled out");
    return;
  }
  if (!stick.told_held && now >= stick.grace_end_ms) {
    stick.told_held = true;
    Log(head + " is unmounted but still held by " + Joined(holders) + ": it stays listed until they let go");
  }
  stick.due_ms = now + (stick.told_held ? 1000 : 200);
}

void Daemon::StopAll() {
  for (auto& [pid, job] : jobs_) {
    host_.Kill(pid);
    int status = 0;
    // Stopping: this one wait on a killed child is short, and nothing else is served.
    (void)waitpid(pid, &status, 0);
    CloseFd(job.fd);
  }
  jobs_.clear();
  samba_busy_ = false;
  for (auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) stick.state = State::Ejecting;
  Publish(false);
  // The shares are closed before their mounts go; a failure shows as a busy unmount below.
  std::string output, why;
  (void)RunProgram({"smbcontrol", "-s", config_.samba_config, "smbd", "reload-config"}, "", 5000, output, why);
  for (const std::string& share : std::set<std::string>(to_close_))
    (void)RunProgram({"smbcontrol", "-s", config_.samba_config, "smbd", "close-share", share}, "", 5000, output, why);
  for (auto& [name, stick] : sticks_) {
    if (stick.folder.empty() || !host_.IsMountPoint(stick.folder)) continue;
    host_.Sync(stick.folder);
    int err = host_.Unmount(stick.folder);
    for (int i = 0; i < kUnmountTries && err == EBUSY; ++i) {
      usleep(200000);  // stopping: nothing else is served any more
      err = host_.Unmount(stick.folder);
    }
    if (err == 0) {
      (void)rmdir(stick.folder.c_str());  // ours, and empty once unmounted
      Remember(stick.folder, false);
      Log("unmounted " + Describe(stick));
    } else {
      Log("left mounted: umount " + stick.folder + ": " + std::strerror(err));
    }
  }
}

bool Daemon::Publish(bool reload) {
  std::vector<SambaShare> shares;
  std::set<std::string> names;
  for (const auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) {
      shares.push_back({stick.share, stick.folder});
      names.insert(stick.share);
    }
  // The share user only while its password goes out under the packet key;
  // each paired PC has its own account.
  std::string users = config_.legacy_protocol ? config_.share_user : "";
  for (const std::string& account : desk_.Accounts()) users += (users.empty() ? "" : " ") + account;
  if (const std::string why = host_.WriteFile(include_path_, SambaInclude(shares, users), 0644);
      !why.empty()) {
    Log("the Samba include stays as it was: " + why);
    return false;
  }
  for (const std::string& name : published_)
    if (!names.count(name)) to_close_.insert(name);
  for (const std::string& name : names) to_close_.erase(name);
  published_ = names;
  if (reload) ReloadSamba();
  return true;
}

void Daemon::ReloadSamba() {
  if (samba_busy_) {
    samba_again_ = true;
    return;
  }
  samba_busy_ = true;
  samba_again_ = false;
  const auto argv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> v = {"smbcontrol", "-s", config_.samba_config, "smbd"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  const auto failed = [this](const std::string& what, int code, const std::string& why) {
    if (code != 0) Log("samba: " + (why.empty() ? "smbcontrol " + what + " failed (is smbd running?)" : why));
  };
  RunJob(argv({"reload-config"}), "", kHelperTimeoutMs,
         [this, argv, failed](int code, const std::string&, const std::string& why) {
           failed("reload-config", code, why);
           // A reload alone leaves open connections to a share that is gone.
           const std::set<std::string> closing = to_close_;
           to_close_.clear();
           auto left = std::make_shared<size_t>(closing.size());
           const auto finish = [this] {
             samba_busy_ = false;
             if (samba_again_) ReloadSamba();
           };
           if (closing.empty()) return finish();
           for (const std::string& share : closing)
             RunJob(argv({"close-share", share}), "", kHelperTimeoutMs,
                    [failed, left, finish](int code, const std::string&, const std::string& why) {
                      failed("close-share", code, why);
                      if (--*left == 0) finish();
                    });
         });
}

pid_t Daemon::RunJob(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
                     std::function<void(int, const std::string&, const std::string&)> done) {
  const Child child = host_.Spawn(argv, input);
  if (child.pid < 0) {
    done(-1, "", "cannot start " + argv[0] + ": " + std::strerror(errno));
    return -1;
  }
  Job job;
  job.program = argv[0];
  job.fd = child.output_fd;
  job.timeout_ms = timeout_ms;
  job.deadline = host_.NowMs() + static_cast<uint64_t>(timeout_ms);
  job.done = std::move(done);
  jobs_[child.pid] = std::move(job);
  return child.pid;
}

void Daemon::PumpJobs(uint64_t now) {
  std::vector<std::pair<pid_t, int>> ended;
  for (auto& entry : jobs_) {
    // A lambda cannot capture a structured binding before C++20.
    const pid_t pid = entry.first;
    Job& job = entry.second;
    const auto drain = [&] {
      char buf[4096];
      while (job.fd >= 0) {
        const ssize_t n = read(job.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          CloseFd(job.fd);  // its end, or a pipe that no longer reads
          break;
        }
        if (job.output.size() < 65536) job.output.append(buf, static_cast<size_t>(n));
      }
    };
    drain();
    int status = 0;
    if (host_.Reap(pid, status) == pid) {
      drain();
      // A program that left a child of its own behind holding the pipe (a
      // FUSE program in the background) has ended all the same.
      CloseFd(job.fd);
      ended.emplace_back(pid, status);
    } else if (!job.killed && now >= job.deadline) {
      host_.Kill(pid);
      job.killed = true;
    }
  }
  for (const auto& [pid, status] : ended) {
    Job job = std::move(jobs_[pid]);
    jobs_.erase(pid);
    for (auto& [name, s] : sticks_)
      if (s.job == pid) s.job = -1;
    if (job.killed) {
      job.done(-1, job.output, job.program + " did not end within " + std::to_string(job.timeout_ms / 1000) + " s");
    } else if (!WIFEXITED(status)) {
      job.done(-1, job.output, job.program + " ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
      job.done(WEXITSTATUS(status), job.output, WEXITSTATUS(status) == 127 ? job.program + " could not be run" : "");
    }
  }
}

RouterInfo Daemon::Record(size_t index) const {
  RouterInfo info;
  std::memset(&info, 0, sizeof info);
  const auto put = [](char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), width));
  };
  put(info.router_ipaddr, sizeof info.router_ipaddr, interfaces_[index].address);
  put(info.router_name, sizeof info.router_name, config_.router_name);
  put(info.username, sizeof info.username, config_.share_user);
  put(info.password, sizeof info.password, config_.share_password);
  for (const auto& [name, stick] : sticks_)
    if (stick.slot >= 0) put(info.share_name[stick.slot], kShareNameWidth, stick.share);
  std::memcpy(info.savely_removed, flags_.data(), sizeof info.savely_removed);
  return info;
}

void Daemon::OnDatagrams(Interface& iface) {
  const size_t index = static_cast<size_t>(&iface - interfaces_.data());
  // A bounded batch, so that one interface's flood does not starve the rest.
  for (int batch = 0; batch < 256; ++batch) {
    uint8_t buf[kDatagramSize + 1];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(iface.sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: all read
    }
    if (n <= 0) continue;
    const in_pktinfo* info = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
    // Sent to the group and come in on this interface, or no request at all.
    if (!info || info->ipi_ifindex != iface.index || ntohl(info->ipi_addr.s_addr) != discovery::kGroupAddress)
      continue;
    // The paired protocol's datagrams are told apart by their size.
    if (n != static_cast<ssize_t>(kDatagramSize)) {
      Paired(index, buf, static_cast<size_t>(n), from);
      continue;
    }
    if (!config_.legacy_protocol) continue;
    std::memcpy(cipher_buf, buf, kDatagramSize);
    DecryptPacket();
    uint8_t slot = 0;
    const discovery::MessageKind kind = discovery::Classify(plain_buf, &slot);
    if (kind != discovery::MessageKind::Discovery && kind != discovery::MessageKind::Removal) continue;
    Request(index, ntohl(from.sin_addr.s_addr), kind == discovery::MessageKind::Removal, slot);
  }
}

void Daemon::Request(size_t index, uint32_t sender, bool removal, int slot) {
  Interface& iface = interfaces_[index];
  const uint64_t now = host_.NowMs();
  if (!budget_.Allow(sender, now)) {
    ++held_back_;
    if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  const std::string who = platform::FormatIPv4(sender);
  if (known_senders_.size() < 1024 && !known_senders_.count(sender) && log_budget_.Allow(now)) {
    known_senders_.insert(sender);
    Log("first request from " + who + " on " + iface.address);
  }
  if (removal) {
    // Each removal looks through every process of the box: a flood of them,
    // from however many senders, gets a few a second.
    if (removal_budget_.Allow(now)) {
      if (slot < kSlotCount) Removal(slot, who);
      else if (log_budget_.Allow(now)) Log("removal of slot " + std::to_string(slot) + " asked by " + who + ": no such slot");
    }
  }
  if (log_budget_.Dropped() + removal_budget_.Dropped() > 0 && !summary_due_) summary_due_ = now + kSummaryMs;
  iface.wanted = true;
  SendDue(iface, now);
}

void Daemon::SendDue(Interface& iface, uint64_t now) {
  if (!iface.wanted || (iface.ever_sent && now < iface.sent_ms + kReplyGapMs)) return;
  const size_t index = static_cast<size_t>(&iface - interfaces_.data());
  uint8_t message[kMessageSize];
  discovery::BuildReply(message, Record(index));
  std::memcpy(plain_buf, message, kMessageSize);
  iface.sent_ms = now;
  iface.ever_sent = true;
  if (!EncryptPacket()) {
    iface.wanted = false;
    Log("cannot seal a reply");
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  if (const int err = host_.Send(iface.sock, cipher_buf, kDatagramSize, group); err != 0) {
    // No buffer for it now (ENOBUFS, EAGAIN): the same reply is tried again
    // after the gap; anything else is not going to get better.
    iface.wanted = err == ENOBUFS || err == EAGAIN;
    if (log_budget_.Allow(now)) Log("reply on " + iface.address + " not sent: " + std::strerror(err));
    else if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  iface.wanted = false;
}

std::string Daemon::StartPairing() { return desk_.Start(); }

std::string Daemon::NewPairingCode(const std::string& label) { return desk_.NewCode(label); }

void Daemon::Paired(size_t index, const uint8_t* data, size_t size, const sockaddr_in& from) {
  const uint32_t sender = ntohl(from.sin_addr.s_addr);
  const uint64_t now = host_.NowMs();
  if (!budget_.Allow(sender, now)) {
    ++held_back_;
    if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  const std::string who = platform::FormatIPv4(sender);
  desk_.OnDatagram(
      data, size, sender, Record(index),
      [&](int slot) {
        if (removal_budget_.Allow(now)) Removal(slot, who);
      },
      // Perhaps later, when a PC's account has been made: straight back to
      // the asking socket, sealed for that PC alone.
      [this, index, from, who](const std::vector<uint8_t>& answer) {
        if (const int err = host_.Send(interfaces_[index].sock, answer.data(), answer.size(), from); err != 0) {
          const uint64_t at = host_.NowMs();
          if (log_budget_.Allow(at)) Log("paired reply to " + who + " not sent: " + std::strerror(err));
          else if (!summary_due_) summary_due_ = at + kSummaryMs;
        }
      });
}

void Daemon::AccountsChanged() {
  ListAccounts();
  Publish();
}

void Daemon::ListAccounts() {
  // The Samba accounts it made, for the package's purge to remove: every one
  // ever made, not only today's share user and paired PCs.
  std::set<std::string> accounts = {config_.share_user};
  for (const std::string& account : desk_.Accounts()) accounts.insert(account);
  const std::string listed = host_.ReadFile(config_.state_dir + "/samba-accounts");
  for (size_t start = 0, end; start < listed.size(); start = end + 1) {
    end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    if (IsSafeUserName(listed.substr(start, end - start))) accounts.insert(listed.substr(start, end - start));
  }
  std::string text;
  for (const std::string& a : accounts) text += a + "\n";
  if (const std::string why = host_.WriteFile(config_.state_dir + "/samba-accounts", text, 0600); !why.empty())
    Log("the purge of the package will not know every Samba account it made: " + why);
}

void Daemon::Summarize(uint64_t now) {
  if (!summary_due_ || now < summary_due_) return;
  summary_due_ = 0;
  const uint64_t held = std::exchange(held_back_, 0), lines = log_budget_.TakeDropped(),
                 removals = removal_budget_.TakeDropped();
  if (held + lines + removals == 0) return;
  Log("in the last " + std::to_string(kSummaryMs / 1000) + " s: " + std::to_string(held) +
      " requests over their sender's reply budget, " + std::to_string(removals) + " removals and " +
      std::to_string(lines) + " log lines dropped for too many requests");
}

}  // namespace router
