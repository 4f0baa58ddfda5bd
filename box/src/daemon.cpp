#include "daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "protocol/packet_cipher.h"
#include "protocol/wire.h"
#include "group_socket.h"
#include "protocol/ipv4.h"
#include "protocol/settings.h"
#include "throttle.h"

namespace router {

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 's';
  (void)!write(g_signal_pipe[1], &c, 1);
}

bool KernelHas(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line[line.size() - type.size() - 1] == '\t' || line[line.size() - type.size() - 1] == ' ') &&
        line.compare(0, 5, "nodev") != 0)
      return true;
  return false;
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

std::string Quoted(const std::string& text) { return "\"" + EscapeForLog(text) + "\""; }

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

Daemon::Daemon(Config config)
    : config_(std::move(config)), budget_(config_.replies_per_second, config_.reply_burst) {
  flags_.fill('1');
  flags_[26] = '\0';
  include_path_ = config_.state_dir + "/smb-shares.conf";
}

void Daemon::Log(const std::string& line) const {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string Daemon::Describe(const Stick& stick) const {
  return stick.device.name + " (" + (stick.fs.type.empty() ? "?" : stick.fs.type) + ", label " +
         Quoted(stick.fs.label) + ")";
}

std::string Daemon::Start() {
  Settings().packet_key = config_.packet_key;
  umask(022);
  if (mkdir(config_.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "state_dir " + config_.state_dir + ": " + std::strerror(errno);
  if (mkdir(config_.mount_root.c_str(), 0755) != 0 && errno != EEXIST)
    return "mount_root " + config_.mount_root + ": " + std::strerror(errno);
  for (std::string& dir : config_.watch_loop_dirs) {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return "watch_loop_dir " + dir + ": " + std::strerror(errno);
    dir = real;
    std::free(real);
  }
  // What an earlier run left mounted is its own: a crash must not keep a stick
  // locked. Never lazily: a folder still in use stops the start instead.
  for (const std::string& folder : MountPointsUnder(config_.mount_root)) {
    std::string why;
    if (!Unmount(folder, "", why)) return "a mount left by an earlier run is busy: " + why;
    Log("unmounted " + folder + ", left by an earlier run");
  }

  std::string output, why;
  const std::string& pw = config_.share_password;
  const int rc = RunProgram({"smbpasswd", "-c", config_.samba_config, "-s", "-a", config_.share_user},
                            pw + "\n" + pw + "\n", 30000, output, why);
  if (rc != 0)
    return "smbpasswd could not set the share user's Samba password: " +
           (rc < 0 ? why : "exit " + std::to_string(rc) + ": " + EscapeForLog(output));
  UpdateSamba();

  for (const std::string& address : config_.interfaces) {
    Interface iface{address, OpenGroupSocket(*platform::ParseIPv4(address))};
    if (iface.sock < 0) return "cannot listen on 234.2.2.7:14677 at " + address + ": " + std::strerror(errno);
    fcntl(iface.sock, F_SETFD, FD_CLOEXEC);
    interfaces_.push_back(iface);
  }

  uevent_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = 1;  // the kernel's own events: there with or without udevd
  if (uevent_ < 0 || bind(uevent_, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0)
    return std::string("cannot listen to the kernel's device events: ") + std::strerror(errno);
  const int size = 1 << 20;
  setsockopt(uevent_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::string served;
  for (const auto& i : interfaces_) served += " " + i.address;
  Log("serving as " + Quoted(config_.router_name) + " on" + served + "; sticks mount under " + config_.mount_root);
  Scan();
  return {};
}

int Daemon::TimeoutMs() const {
  // Idle, the daemon sleeps until a datagram or a device event: no timer runs.
  const bool checking = std::any_of(sticks_.begin(), sticks_.end(),
                                    [](const auto& s) { return s.second.state == State::Checking; });
  if (checking) return 200;
  if (!stale_mounts_.empty()) return 2000;
  return -1;
}

int Daemon::Run() {
  for (;;) {
    std::vector<pollfd> fds = {{g_signal_pipe[0], POLLIN, 0}, {uevent_, POLLIN, 0}};
    for (const auto& i : interfaces_) fds.push_back({i.sock, POLLIN, 0});
    if (poll(fds.data(), fds.size(), TimeoutMs()) < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      StopAll();
      return 1;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) OnUevent();
    for (size_t i = 0; i < interfaces_.size(); ++i)
      if (fds[i + 2].revents & POLLIN) OnDatagram(interfaces_[i]);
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
  std::vector<BlockDevice> present = ListSticks(config_.watch_usb, config_.watch_loop_dirs);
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
    Pulled(it->second);
    it = sticks_.erase(it);
  }
  for (const BlockDevice& d : present)
    if (!sticks_.count(d.name)) Plugged(d);
}

void Daemon::Plugged(const BlockDevice& device) {
  Stick& stick = sticks_[device.name];
  stick.device = device;
  stick.state = State::Refused;
  const std::string path = "/dev/" + device.name;
  if (const auto points = MountPointsOf(device.devno); !points.empty()) {
    Log("device " + device.name + " left alone: mounted elsewhere (" + EscapeForLog(points.front()) + ")");
    return;
  }
  std::string why;
  stick.fs = ProbeFilesystem(path, why);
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
  const std::vector<std::string> fsck = FsckCommand(type, path);
  if (fsck.empty()) {
    MountAndShare(stick);
    return;
  }
  stick.fsck = StartProgram(fsck);
  if (stick.fsck < 0) {
    Log("stick " + Describe(stick) + " not shared: cannot start " + fsck[0]);
    return;
  }
  stick.state = State::Checking;
  stick.fsck_deadline = NowMs() + static_cast<uint64_t>(config_.fsck_timeout_seconds) * 1000;
  Log("stick " + Describe(stick) + " plugged in: checking it (" + fsck[0] + ")");
}

void Daemon::Tick() {
  for (auto& [name, stick] : sticks_) {
    if (stick.state != State::Checking) continue;
    int status = 0;
    const pid_t r = waitpid(stick.fsck, &status, WNOHANG);
    if (r == stick.fsck) {
      stick.fsck = -1;
      Checked(stick, WIFEXITED(status) ? WEXITSTATUS(status) : -1, "");
    } else if (NowMs() >= stick.fsck_deadline) {
      kill(stick.fsck, SIGKILL);
      waitpid(stick.fsck, &status, 0);
      stick.fsck = -1;
      Checked(stick, -1, "the check did not end within " + std::to_string(config_.fsck_timeout_seconds) + " s");
    }
  }
  for (auto it = stale_mounts_.begin(); it != stale_mounts_.end();) {
    std::string why;
    if (Unmount(*it, "", why, false)) {
      Log("unmounted " + *it + " at last");
      it = stale_mounts_.erase(it);
    } else {
      ++it;
    }
  }
}

void Daemon::Checked(Stick& stick, int code, const std::string& why) {
  stick.state = State::Refused;
  // 0: clean; 1: errors corrected; 2: corrected, reboot advised (for a root
  // filesystem only). Anything else leaves errors on the stick.
  if (code == 0 || code == 1 || code == 2) {
    if (code != 0) Log("stick " + Describe(stick) + ": the check corrected errors");
    MountAndShare(stick);
    return;
  }
  std::string reason = why;
  if (reason.empty())
    reason = code == 127 ? "the checking program is not installed"
                         : "the check found errors it could not correct (exit " + std::to_string(code) + ")";
  Log("stick " + Describe(stick) + " not shared: " + reason);
}

void Daemon::MountAndShare(Stick& stick) {
  stick.state = State::Refused;
  const auto slot = slots_.Take(stick.key);
  if (!slot) {
    Log("stick " + Describe(stick) + " not shared: every slot is taken");
    return;
  }
  const std::string path = "/dev/" + stick.device.name;
  const std::string folder = config_.mount_root + "/" + stick.device.name;
  const std::string& type = stick.fs.type;
  std::string why;
  if (IsMountPoint(folder)) {
    why = folder + " is still mounted";
  } else if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "mkdir " + folder + ": " + std::strerror(errno);
  } else {
    const std::string kernel_type = type == "ntfs" ? "ntfs3" : type;
    if (KernelHas(kernel_type)) {
      if (mount(path.c_str(), folder.c_str(), kernel_type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC, "") != 0)
        why = "mount: " + std::string(std::strerror(errno));
    } else {
      // The kernel has no driver for it: the FUSE program does the mount.
      std::vector<std::string> argv;
      if (type == "vfat") argv = {"fusefat", "-o", "rw+,nosuid,nodev,noexec", path, folder};
      else if (type == "exfat") argv = {"mount.exfat-fuse", "-o", "nosuid,nodev,noexec", path, folder};
      else if (type == "ntfs") argv = {"ntfs-3g", "-o", "nosuid,nodev,noexec", path, folder};
      std::string output;
      const int rc = argv.empty() ? -1 : RunProgram(argv, "", 30000, output, why);
      if (argv.empty()) why = "no way to mount " + type;
      else if (rc != 0 && why.empty()) why = argv[0] + " failed (exit " + std::to_string(rc) + "): " + EscapeForLog(output);
      else if (rc == 0 && !IsMountPoint(folder)) why = argv[0] + " mounted nothing";
    }
  }
  if (!why.empty()) {
    rmdir(folder.c_str());
    slots_.Free(*slot);
    Log("stick " + Describe(stick) + " not shared: " + why);
    return;
  }
  std::vector<std::string> taken;
  for (const auto& [name, other] : sticks_)
    if (other.state == State::Shared) taken.push_back(other.share);
  stick.share = ShareNameFromLabel(stick.fs.label, taken);
  stick.slot = *slot;
  stick.folder = folder;
  stick.state = State::Shared;
  flags_[static_cast<size_t>(*slot)] = '1';
  // Shared before listed: an agent connects as soon as it sees the name.
  UpdateSamba();
  Log("stick " + stick.share + " plugged into slot " + std::to_string(*slot) + ": " + Describe(stick) +
      " mounted on " + folder);
}

bool Daemon::Unmount(const std::string& folder, const std::string& device, std::string& why, bool patient) {
  // syncfs first: the data is on the stick before anything says it may go.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
  // smbd lets go of a share it was told to close a moment after the message:
  // a busy mount gets two seconds before the answer counts.
  int rc = umount2(folder.c_str(), 0);
  for (int i = 0; patient && i < 10 && rc != 0 && errno == EBUSY; ++i) {
    usleep(200000);
    rc = umount2(folder.c_str(), 0);
  }
  if (rc != 0) {
    why = "umount " + folder + ": " + std::strerror(errno);
    const auto users = ProcessesUsing(folder);
    if (!users.empty()) why += " (in use by " + Joined(users) + ")";
    return false;
  }
  // A FUSE program may still be writing out what it held: the stick is done
  // when no process holds the device any more.
  if (!device.empty()) {
    for (int i = 0; i < 300 && !ProcessesHoldingDevice(device).empty(); ++i) usleep(20000);
    if (!ProcessesHoldingDevice(device).empty()) Log("note: " + device + " is still held open after unmounting");
  }
  rmdir(folder.c_str());
  return true;
}

void Daemon::Pulled(Stick& stick) {
  // A stick that drops off the bus unasked is, on a Pi, most often one its
  // USB ports could no longer power.
  const auto power_note = [this] {
    if (const auto flags = ReadThrottled("/sys"))
      if (const std::string note = UnderVoltageNote(*flags); !note.empty()) Log(note);
  };
  if (stick.state == State::Checking) {
    kill(stick.fsck, SIGKILL);
    int status = 0;
    waitpid(stick.fsck, &status, 0);
    Log("stick " + Describe(stick) + " pulled out during its check");
    power_note();
    return;
  }
  if (stick.state != State::Shared) {
    if (stick.state == State::Ejected) Log("stick " + stick.share + " pulled out after its removal");
    return;
  }
  stick.state = State::Refused;
  slots_.Free(stick.slot);
  // The agent tells a stick pulled without removal by this flag.
  flags_[static_cast<size_t>(stick.slot)] = '0';
  UpdateSamba();
  Log("stick " + stick.share + " pulled out of slot " + std::to_string(stick.slot) + " without removal");
  power_note();
  std::string why;
  if (!Unmount(stick.folder, "", why)) {
    Log("its mount stays until it is free: " + why);
    stale_mounts_.insert(stick.folder);
  }
}

void Daemon::Removal(int slot, const std::string& from) {
  const auto it = std::find_if(sticks_.begin(), sticks_.end(), [&](const auto& s) {
    return s.second.state == State::Shared && s.second.slot == slot;
  });
  if (it == sticks_.end()) {
    Log("removal of slot " + std::to_string(slot) + " asked by " + from + ": no stick there");
    return;
  }
  Stick& stick = it->second;
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(slot);
  // Files still open (another PC writes on it, a program on the box): the
  // stick stays shared and listed rather than lose what they write.
  if (const auto users = ProcessesUsing(stick.folder); !users.empty()) {
    Log(head + " stays shared: removal asked by " + from + ", but it is in use by " + Joined(users));
    return;
  }
  stick.state = State::Ejected;
  UpdateSamba();
  std::string why;
  if (!Unmount(stick.folder, "/dev/" + stick.device.name, why)) {
    stick.state = State::Shared;
    UpdateSamba();
    Log(head + " stays shared: removal asked by " + from + ", but " + why);
    return;
  }
  slots_.Free(slot);
  flags_[static_cast<size_t>(slot)] = '1';
  Log(head + " removed as asked by " + from + ": unmounted, it may be pulled out");
}

void Daemon::StopAll() {
  for (auto& [name, stick] : sticks_) {
    if (stick.state == State::Checking) {
      kill(stick.fsck, SIGKILL);
      int status = 0;
      waitpid(stick.fsck, &status, 0);
    }
    if (stick.state == State::Shared) stick.state = State::Ejected;
  }
  UpdateSamba();
  for (auto& [name, stick] : sticks_) {
    if (stick.folder.empty() || !IsMountPoint(stick.folder)) continue;
    std::string why;
    if (Unmount(stick.folder, "/dev/" + stick.device.name, why)) Log("unmounted " + Describe(stick));
    else Log("left mounted: " + why);
  }
}

std::string Daemon::SambaControl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"smbcontrol", "-s", config_.samba_config, "smbd"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output, why;
  const int rc = RunProgram(argv, "", 30000, output, why);
  if (rc == 0) return {};
  return rc < 0 ? why : "smbcontrol " + args[0] + " failed (is smbd running?)";
}

void Daemon::UpdateSamba() {
  std::vector<SambaShare> shares;
  std::set<std::string> names;
  for (const auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) {
      shares.push_back({stick.share, stick.folder});
      names.insert(stick.share);
    }
  const std::string tmp = include_path_ + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << SambaInclude(shares, config_.share_user);
    if (!out) {
      Log("cannot write " + tmp);
      return;
    }
  }
  chmod(tmp.c_str(), 0644);
  if (rename(tmp.c_str(), include_path_.c_str()) != 0) {
    Log("cannot write " + include_path_ + ": " + std::strerror(errno));
    return;
  }
  if (const std::string why = SambaControl({"reload-config"}); !why.empty()) Log("samba: " + why);
  // A reload alone leaves open connections to a share that is gone.
  for (const std::string& name : shared_names_)
    if (!names.count(name))
      if (const std::string why = SambaControl({"close-share", name}); !why.empty()) Log("samba: " + why);
  shared_names_ = names;
}

RouterInfo Daemon::Record(const Interface& iface) const {
  RouterInfo info;
  std::memset(&info, 0, sizeof info);
  const auto put = [](char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), width));
  };
  put(info.router_ipaddr, sizeof info.router_ipaddr, iface.address);
  put(info.router_name, sizeof info.router_name, config_.router_name);
  put(info.username, sizeof info.username, config_.share_user);
  put(info.password, sizeof info.password, config_.share_password);
  for (const auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) put(info.share_name[stick.slot], kShareNameWidth, stick.share);
  std::memcpy(info.savely_removed, flags_.data(), sizeof info.savely_removed);
  return info;
}

void Daemon::OnDatagram(Interface& iface) {
  uint8_t buf[kDatagramSize + 1];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(iface.sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n != static_cast<ssize_t>(kDatagramSize)) return;  // no request of the protocol
  const uint32_t sender = ntohl(from.sin_addr.s_addr);
  std::memcpy(cipher_buf, buf, kDatagramSize);
  DecryptPacket();
  uint8_t slot = 0;
  const discovery::MessageKind kind = discovery::Classify(plain_buf, &slot);
  if (kind != discovery::MessageKind::Discovery && kind != discovery::MessageKind::Removal) return;
  const std::string who = platform::FormatIPv4(sender);
  if (!budget_.Allow(sender, NowMs())) {
    if (held_back_.insert(sender).second)
      Log("replies to " + who + " held back: it asks more often than the reply budget allows");
    return;
  }
  held_back_.erase(sender);
  if (known_senders_.size() < 1024 && known_senders_.insert(sender).second)
    Log("first request from " + who + " on " + iface.address);
  if (kind == discovery::MessageKind::Removal) {
    if (slot < kSlotCount) Removal(slot, who);
    else Log("removal of slot " + std::to_string(slot) + " asked by " + who + ": no such slot");
  }
  uint8_t message[kMessageSize];
  discovery::BuildReply(message, Record(iface));
  std::memcpy(plain_buf, message, kMessageSize);
  if (!EncryptPacket()) {
    Log("cannot seal a reply");
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  if (sendto(iface.sock, cipher_buf, kDatagramSize, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
    Log("reply to " + who + " not sent: " + std::strerror(errno));
}

}  // namespace router
