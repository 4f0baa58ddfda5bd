#include "system.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "rules.h"

namespace router {

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// A field of /proc/self/mountinfo, whose blanks and backslashes come as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  dev_t devno;
  std::string point, source;
};

std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::vector<std::string> f;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      f.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (f.size() < 7) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    const std::string source = dash != f.end() && dash + 2 < f.end() ? Unescape(*(dash + 2)) : "";
    mounts.push_back({makedev(major, minor), Unescape(f[4]), source});
  }
  return mounts;
}

template <typename Match, typename Found>
void EachOpenFile(Match match, Found found) {
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : DirEntries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string base = "/proc/" + pid;
    bool hit = match(ReadLink(base + "/cwd")) || match(ReadLink(base + "/root"));
    for (const std::string& fd : hit ? std::vector<std::string>() : DirEntries(base + "/fd"))
      if ((hit = match(ReadLink(base + "/fd/" + fd)))) break;
    if (hit) found(pid, ReadFirstLine(base + "/comm"));
  }
}

}  // namespace

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

pid_t StartProgram(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close_range(3, ~0u, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeout_ms, std::string& output,
               std::string& why) {
  output.clear();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return why = "pipe: " + std::string(std::strerror(errno)), -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return why = "pipe: " + std::string(std::strerror(errno)), -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close_range(3, ~0u, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return why = "fork: " + std::string(std::strerror(errno)), -1;
  }
  // Secrets go on standard input only; a small input fits the pipe at once.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
  bool open_out = true, timed_out = false;
  while (open_out) {
    const uint64_t now = NowMs();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) break;
    if (p.revents) {
      char buf[4096];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) open_out = false;
      else if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  int status = 0;
  // A program that closed its output may still be busy: it gets the rest of the time.
  while (!timed_out) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (NowMs() >= deadline) timed_out = true;
    else usleep(20000);
  }
  if (timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    why = argv[0] + " did not end within " + std::to_string(timeout_ms / 1000) + " s";
    return -1;
  }
  if (!WIFEXITED(status)) return why = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)), -1;
  if (WEXITSTATUS(status) == 127) return why = argv[0] + " could not be run", -1;
  return WEXITSTATUS(status);
}

bool IsDeviceName(const std::string& name) {
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::vector<BlockDevice> ListSticks(bool usb, const std::vector<std::string>& loop_dirs) {
  std::vector<BlockDevice> out;
  const std::string root = "/sys/class/block/";
  for (const std::string& name : DirEntries(root)) {
    if (!IsDeviceName(name)) continue;
    const std::string base = root + name;
    if (ReadFirstLine(base + "/size") == "0" || ReadFirstLine(base + "/size").empty()) continue;
    if (!DirEntries(base + "/holders").empty()) continue;
    const bool partition = access((base + "/partition").c_str(), F_OK) == 0;
    if (!partition) {
      // A disk with partitions: its partitions are the sticks' filesystems.
      const auto entries = DirEntries(base);
      if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
            return e.compare(0, name.size(), name) == 0 && access((base + "/" + e + "/partition").c_str(), F_OK) == 0;
          }))
        continue;
    }
    const std::string target = ReadLink(base);
    bool wanted = usb && target.find("/usb") != std::string::npos;
    if (!wanted && name.compare(0, 4, "loop") == 0) {
      const std::string backing = ReadFirstLine(base + "/loop/backing_file");
      wanted = std::any_of(loop_dirs.begin(), loop_dirs.end(), [&](const std::string& d) { return Inside(backing, d) && backing != d; });
    }
    if (!wanted) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(ReadFirstLine(base + "/dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
    out.push_back({name, makedev(major, minor)});
  }
  std::sort(out.begin(), out.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return out;
}

Filesystem ProbeFilesystem(const std::string& device_path, std::string& why) {
  Filesystem fs;
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
      blkid_new_probe_from_filename(device_path.c_str()), blkid_free_probe);
  if (!probe) {
    why = "cannot read " + device_path + ": " + std::strerror(errno);
    return fs;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  const int rc = blkid_do_safeprobe(probe.get());
  if (rc < 0) {
    why = rc == -2 ? "more than one filesystem signature" : "cannot probe " + device_path;
    return fs;
  }
  if (rc == 1) return fs;
  const auto value = [&](const char* name) {
    const char* data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(probe.get(), name, &data, &len) != 0 || !data) return std::string();
    return std::string(data, strnlen(data, len));
  };
  fs.type = value("TYPE");
  fs.uuid = value("UUID");
  fs.label = value("LABEL");
  return fs;
}

std::vector<std::string> MountPointsOf(dev_t devno) {
  std::vector<std::string> points;
  for (const Mount& m : Mounts()) {
    struct stat st {};
    const bool by_source = !m.source.empty() && m.source[0] == '/' && stat(m.source.c_str(), &st) == 0 &&
                           S_ISBLK(st.st_mode) && st.st_rdev == devno;
    if (m.devno == devno || by_source) points.push_back(m.point);
  }
  return points;
}

bool IsMountPoint(const std::string& path) {
  const auto mounts = Mounts();
  return std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.point == path; });
}

std::vector<std::string> MountPointsUnder(const std::string& folder) {
  std::vector<std::string> points;
  for (const Mount& m : Mounts())
    if (Inside(m.point, folder) && m.point != folder) points.push_back(m.point);
  return points;
}

std::vector<std::string> ProcessesUsing(const std::string& folder) {
  std::vector<std::string> found;
  EachOpenFile([&](const std::string& path) { return Inside(path, folder); },
               [&](const std::string& pid, const std::string& comm) {
                 found.push_back(EscapeForLog(comm) + " (pid " + pid + ")");
               });
  return found;
}

std::vector<pid_t> ProcessesHoldingDevice(const std::string& device_path) {
  std::vector<pid_t> pids;
  EachOpenFile([&](const std::string& path) { return path == device_path; },
               [&](const std::string& pid, const std::string&) { pids.push_back(std::stoi(pid)); });
  return pids;
}

}  // namespace router
