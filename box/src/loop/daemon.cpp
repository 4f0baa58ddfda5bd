// The daemon's loop: setting up what it serves, one poll over every socket,
// pipe and timer, and each turn's due work (Tick).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "daemon.h"
#include "daemon_parts.h"
#include "group_socket.h"
#include "protocol/ipv4.h"
#include "protocol/settings.h"
#include "signal_pipe.h"

namespace router {

namespace {

// 's': stop; 'c': a child ended.
int g_signal_fd = -1;

int InterfaceIndex(uint32_t address, uint32_t& mask) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* a = list; a && !index; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
        ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == address) {
      index = static_cast<int>(if_nametoindex(a->ifa_name));
      // A point-to-point link without a mask counts as its own address alone.
      mask = a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr) : 0xFFFFFFFFu;
    }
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
                      [this] { AccountsChanged(); }, [this] { return StickLines(); }}) {
  // Anyone can send in any sender's name: the lines about senders share the
  // log budget, and the summary counts what it dropped.
  desk_.SetSenderLog([this](const std::string& line) { LogAboutSender(line); });
  flags_.fill('1');
  flags_[26] = '\0';
  include_path_ = config_.state_dir + "/smb-shares.conf";
  mounts_path_ = config_.state_dir + "/mounts";
}

void Daemon::Log(const std::string& line) const { log_(line); }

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
    uint32_t mask = 0;
    const int index = InterfaceIndex(a, mask);
    if (index <= 0) return "no interface has the address " + address;
    AddInterface(sock, address, index, mask);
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
  // The mount table wakes poll when it changes: a stick left alone for a
  // mount elsewhere is taken up once that mount goes. Without it, a timer.
  mountinfo_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);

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

void Daemon::AddInterface(int sock, const std::string& address, int index, uint32_t mask) {
  Interface iface;
  iface.mask = mask;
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
  if (elsewhere_due_) at(elsewhere_due_);
  if (due == UINT64_MAX) return -1;
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

int Daemon::Run() {
  for (;;) {
    std::vector<pollfd> fds = {{g_signal_fd, POLLIN, 0}, {uevent_, POLLIN, 0}, {mountinfo_, POLLPRI, 0}};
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
    if (fds[2].revents) MountsChanged();
    for (size_t i = 0; i < interfaces_.size(); ++i)
      if (fds[i + 3].revents & POLLIN) OnDatagrams(interfaces_[i]);
    desk_.OnPoll(std::vector<pollfd>(fds.begin() + static_cast<std::ptrdiff_t>(desk_from), fds.end()));
    Tick();
  }
  Log("stopping: no stick is shared any more");
  StopAll();
  return 0;
}

void Daemon::Tick() {
  const uint64_t now = host_.NowMs();
  PumpJobs(now);
  for (auto& [name, stick] : sticks_) {
    if (stick.state == State::Ejecting && now >= stick.due_ms) TryEject(stick, now);
    if (stick.state == State::Releasing && now >= stick.due_ms) TryRelease(stick, now);
  }
  TryStaleMounts(now);
  LookAgainElsewhere(now);
  for (Interface& iface : interfaces_) {
    SendDue(iface, now);
    SendHint(iface, now);
  }
  Summarize(now);
}

}  // namespace router
