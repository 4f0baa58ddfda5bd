#include "samba.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "protocol/router_info.h"

namespace emulator {

namespace {

// Runs a program with `input` on its standard input and its output appended
// to `log_path`; its exit status, or -1 when it could not run. Secrets travel
// only on standard input, never in argv.
int Run(const std::vector<std::string>& args, const std::string& input, const std::string& log_path) {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

bool PortOpen(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(445);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

// Why a folder name cannot be a share the agent would take, or empty.
std::string ShareNameProblem(const std::string& name) {
  if (name.size() > kShareNameWidth) return "longer than 33 bytes";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|[]%", c)) return "a character a share name cannot hold";
  }
  return {};
}

}  // namespace

Samba::~Samba() { Stop(); }

std::string Samba::Start(const std::string& sticks_dir, const std::string& address, const std::string& user,
                         const std::string& password) {
  if (geteuid() != 0) return "--samba needs root (smbd changes to the share owner's account)";
  struct stat st {};
  if (stat(sticks_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return sticks_dir + " is not a directory";
  // Samba acts as the owner of the sticks; the record's user name is mapped
  // onto that account, so the test needs no account of its own on the host.
  const passwd* owner = getpwuid(st.st_uid);
  if (!owner) return "the owner of " + sticks_dir + " has no account";
  char* real = realpath(sticks_dir.c_str(), nullptr);
  if (!real) return "realpath " + sticks_dir + ": " + std::strerror(errno);
  sticks_dir_ = real;
  std::free(real);
  address_ = address;
  account_ = owner->pw_name;
  user_ = user;

  char state[] = "/tmp/router-samba.XXXXXX";
  if (!mkdtemp(state)) return std::string("mkdtemp: ") + std::strerror(errno);
  state_dir_ = state;
  for (const char* sub : {"pid", "lock", "state", "cache", "private", "log"})
    mkdir((state_dir_ + "/" + sub).c_str(), 0700);
  conf_ = state_dir_ + "/smb.conf";
  {
    std::ofstream map(state_dir_ + "/users.map");
    if (user != account_) map << account_ << " = \"" << user << "\"\n";
  }
  if (const std::string why = WriteConfig({}); !why.empty()) return why;
  const std::string log = state_dir_ + "/log/tools.log";
  if (Run({"smbpasswd", "-c", conf_, "-s", "-a", account_}, password + "\n" + password + "\n", log) != 0)
    return "smbpasswd could not set the user's password (see " + log + ")";

  smbd_ = fork();
  if (smbd_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (smbd_ == 0) {
    // smbd and its children form one group that Stop ends together, and it
    // goes with the emulator even when the emulator is killed outright.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = open((state_dir_ + "/log/smbd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execlp("smbd", "smbd", "--foreground", "--no-process-group", "-s", conf_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(smbd_, smbd_);
  for (int i = 0; i < 100; ++i) {
    if (PortOpen(address_)) return {};
    int status = 0;
    if (waitpid(smbd_, &status, WNOHANG) == smbd_) {
      smbd_ = -1;
      return "smbd ended at start (see " + state_dir_ + "/log)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "smbd did not listen on " + address_ + ":445 within 10 s";
}

std::string Samba::WriteConfig(const std::set<std::string>& names) const {
  const std::string tmp = conf_ + ".new";
  {
    std::ofstream c(tmp);
    const std::string& s = state_dir_;
    c << "[global]\n"
      << "server role = standalone server\n"
      << "pid directory = " << s << "/pid\n"
      << "lock directory = " << s << "/lock\n"
      << "state directory = " << s << "/state\n"
      << "cache directory = " << s << "/cache\n"
      << "private dir = " << s << "/private\n"
      << "log file = " << s << "/log/smbd.log\n"
      << "passdb backend = tdbsam:" << s << "/private/passdb.tdb\n"
      << "username map = " << s << "/users.map\n"
      << "interfaces = " << address_ << "/24\n"
      << "bind interfaces only = yes\n"
      << "smb ports = 445\n"
      << "disable netbios = yes\n"
      // What a Windows 10/11 client meets at a current router: SMB2 or later,
      // signed, and no guest.
      << "server min protocol = SMB2\n"
      << "server signing = mandatory\n"
      << "map to guest = never\n"
      << "restrict anonymous = 2\n"
      << "load printers = no\n"
      << "printing = bsd\n"
      << "printcap name = /dev/null\n"
      << "disable spoolss = yes\n";
    for (const auto& name : names) {
      c << "\n[" << name << "]\n"
        << "path = " << sticks_dir_ << "/" << name << "\n"
        << "valid users = " << account_ << "\n"
        << "read only = no\n"
        << "guest ok = no\n";
    }
    if (!c) return "cannot write " + tmp;
  }
  if (rename(tmp.c_str(), conf_.c_str()) != 0) return "rename " + tmp + ": " + std::strerror(errno);
  return {};
}

std::string Samba::Control(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"smbcontrol", "-s", conf_, "smbd"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = state_dir_ + "/log/control.log";
  std::remove(log.c_str());
  if (Run(argv, "", log) == 0) return {};
  // Its own words, since the folder with its log goes when the emulator ends.
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return "smbcontrol " + args[0] + " failed" + (last.empty() ? std::string() : ": " + last);
}

std::string Samba::ShareOnly(const std::set<std::string>& names) {
  if (smbd_ < 0) return "smbd is not running";
  if (const std::string why = WriteConfig(names); !why.empty()) return why;
  if (const std::string why = Control({"reload-config"}); !why.empty()) return why;
  // A reload alone leaves open tree connections to a share that is gone.
  for (const auto& name : shared_) {
    if (names.count(name)) continue;
    if (const std::string why = Control({"close-share", name}); !why.empty()) return why;
  }
  shared_ = names;
  return {};
}

void Samba::Stop() {
  if (smbd_ > 0) {
    kill(-smbd_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(smbd_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-smbd_, SIGKILL);
    waitpid(smbd_, &status, 0);
    smbd_ = -1;
  }
  if (!state_dir_.empty()) {
    nftw(state_dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    state_dir_.clear();
  }
}

std::vector<std::string> Sticks::Scan() {
  std::vector<std::string> names;
  DIR* d = opendir(dir_.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (stat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string why = ShareNameProblem(name);
    if (!why.empty()) {
      if (refused_.insert(name).second) log("stick " + name + " not shared (" + why + ")");
      continue;
    }
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void Sticks::Share() {
  std::set<std::string> names;
  for (const auto& [slot, name] : slots_) names.insert(name);
  const std::string why = samba_.ShareOnly(names);
  if (!why.empty()) log("error samba: " + why);
}

void Sticks::Sync() {
  const std::vector<std::string> present = Scan();
  auto here = [&](const std::string& name) { return std::binary_search(present.begin(), present.end(), name); };
  bool changed = false;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (here(it->second)) {
      ++it;
      continue;
    }
    log("stick " + it->second + " pulled out of slot " + std::to_string(it->first));
    command("unlist " + std::to_string(it->first));
    it = slots_.erase(it);
    changed = true;
  }
  for (auto it = ejected_.begin(); it != ejected_.end();) it = here(*it) ? std::next(it) : ejected_.erase(it);
  for (const auto& name : present) {
    if (ejected_.count(name)) continue;
    if (std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s.second == name; })) continue;
    int slot = 0;
    while (slot < kSlotCount && (slots_.count(slot) || slot_listed(slot))) ++slot;
    if (slot == kSlotCount) {
      if (refused_.insert(name).second) log("stick " + name + " not shared (every slot is taken)");
      continue;
    }
    slots_[slot] = name;
    changed = true;
  }
  // Shared before listed: the agent connects as soon as it sees the name.
  if (changed) Share();
  for (const auto& [slot, name] : slots_) {
    if (slot_listed(slot)) continue;
    log("stick " + name + " plugged into slot " + std::to_string(slot));
    command("list " + std::to_string(slot) + " " + name);
  }
}

void Sticks::Eject(int slot) {
  const auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  log("stick " + it->second + " ejected from slot " + std::to_string(slot));
  ejected_.insert(it->second);
  slots_.erase(it);
  Share();
  command("unlist " + std::to_string(slot));
}

}  // namespace emulator
