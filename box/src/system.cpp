/*
 * Wraps what the daemon needs from Linux: it runs programs through pipes with a deadline, reads
 * sysfs and /proc/self/mountinfo to find candidate sticks, their mounts and other uses of a disk,
 * probes filesystems with libblkid, and writes files atomically. Mounts parses mountinfo afresh on
 * each call and feeds MountPointsOf, IsMountPoint, MountPointsUnder and BoxUseOf, while
 * EachOpenFile walks /proc for the two process queries. StartChild forks through ExecChild, and
 * RunProgram drains and reaps the child it returns. RealHost forwards each Host call to these
 * functions, and SystemHost hands out its one instance.
 */
#include "system.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "rules.h"

namespace router {

namespace {

// A missing or unreadable file gives an empty string, which callers treat as absent; only the
// first line is read, so sysfs values come without their newline.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// readlink does not terminate the buffer, so the returned count sets the length; a failure gives
// an empty string, which no folder test accepts.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// "." and ".." are dropped, so an empty folder and a folder that cannot be opened both give an
// empty list.
std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A prefix alone is not enough: "/mnt/a" is inside "/mnt/a" and "/mnt/a/x" but not "/mnt/ab",
// because the character after the prefix must be a slash.
bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// A field of /proc/self/mountinfo, whose blanks and backslashes come as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, e.g. "\040" becomes a blank; any
    // other backslash is kept as it stands.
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

// One line of mountinfo: the device number the kernel reports, and the mount point and source with
// escapes removed.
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
    // Every blank splits, so empty fields are kept, and the `<=` makes the text after the last
    // blank a field too: a line with n blanks gives n+1 fields.
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      f.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (f.size() < 7) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    // The optional fields vary in number, so the source is found from the "-" separator: the field
    // after it is the type, the one after that the source; without a separator the source stays
    // empty.
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    const std::string source = dash != f.end() && dash + 2 < f.end() ? Unescape(*(dash + 2)) : "";
    mounts.push_back({makedev(major, minor), Unescape(f[4]), source});
  }
  return mounts;
}

// Calls found at most once per process, with its pid and the first line of its comm, when match
// accepts its working folder, its root or the target of any open descriptor; the daemon's own
// process is skipped.
template <typename Match, typename Found>
void EachOpenFile(Match match, Found found) {
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : DirEntries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string base = "/proc/" + pid;
    bool hit = match(ReadLink(base + "/cwd")) || match(ReadLink(base + "/root"));
    // Once the working folder or root matches, the descriptor list is not read at all; otherwise
    // the loop stops at the first descriptor that matches.
    for (const std::string& fd : hit ? std::vector<std::string>() : DirEntries(base + "/fd"))
      if ((hit = match(ReadLink(base + "/fd/" + fd)))) break;
    if (hit) found(pid, ReadFirstLine(base + "/comm"));
  }
}

// In the child after fork: input from in, output and errors to out, no other
// descriptor of the daemon's (sockets, the uevent socket, mounts' files), then
// the program; 127 when it cannot be run, as a shell says.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, int in, int out) {
  // Nothing is left to report to here: a failure shows as the program's own
  // (no input, no output, or 127).
  (void)dup2(in, STDIN_FILENO);
  (void)dup2(out, STDOUT_FILENO);
  (void)dup2(out, STDERR_FILENO);
  (void)close_range(3, ~0u, 0);
  // The daemon reads its end without waiting; the program's end blocks like
  // any ordinary pipe.
  (void)fcntl(STDOUT_FILENO, F_SETFL, 0);
  // The pointers stay valid until execvp, since this process holds its own copy of argv after
  // fork; the list ends with the null pointer execvp needs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit skips atexit handlers and stdio flushing, so nothing of the parent's buffered state runs
  // a second time.
  _exit(127);
}

}  // namespace

// CLOCK_MONOTONIC does not jump when the wall clock is set, so deadlines built on it hold; 5 s and
// 250000000 ns give 5250.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {

// Pipe "in" feeds the child's standard input and pipe "out" carries its output and errors back;
// both are close-on-exec, so only the copies dup2 makes in the child survive execvp, and the
// daemon's end of "out" is non-blocking. A failed pipe or fork gives pid -1 with errno kept.
Child StartChild(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
    // errno is saved before the closes so the caller sees why pipe2 failed.
    const int err = errno;
    (void)close(in[0]);  // never used: nothing to lose
    (void)close(in[1]);
    errno = err;
    return {};
  }
  const pid_t pid = fork();
  // ExecChild never returns, so only the parent runs past this line.
  if (pid == 0) ExecChild(argv, in[0], out[1]);
  // Saved before the closes, which may change errno, so a fork failure reports its own cause.
  const int err = errno;
  (void)close(in[0]);  // the child's ends: the child has its own copies
  (void)close(out[1]);
  if (pid < 0) {
    (void)close(in[1]);
    (void)close(out[0]);
    errno = err;
    return {};
  }
  // Secrets go on standard input only; a small input fits the pipe at once,
  // and a program that does not read it loses nothing of ours.
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  // The write's result is dropped; closing the write end right after gives the child end of file
  // on its input.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  (void)close(in[1]);
  return {pid, out[0]};
}

}  // namespace

// Reads the child's output until end of file or the deadline, then waits for it to exit in the
// time left; a child still running at the deadline is killed and reaped before -1 is returned.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeout_ms, std::string& output,
               std::string& why) {
  output.clear();
  const Child child = StartChild(argv, input);
  if (child.pid < 0) return why = "cannot start " + argv[0] + ": " + std::strerror(errno), -1;
  const pid_t pid = child.pid;
  const int out[1] = {child.output_fd};
  // One deadline covers reading and waiting together: with timeout_ms 10000, a program that closes
  // its output after 8 s has 2 s left to exit.
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
  bool open_out = true, timed_out = false;
  while (open_out) {
    const uint64_t now = NowMs();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // poll waits at most until the deadline; an error other than an interrupted call ends reading,
    // and the loop goes on to waiting.
    if (poll(&p, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) break;
    if (p.revents) {
      char buf[4096];
      const ssize_t n = read(out[0], buf, sizeof buf);
      // An interrupted or empty read is retried; 0 is end of file, which comes once every copy of
      // the write end is closed.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Past 65536 bytes further output is still read but dropped, so the child never blocks on a
      // full pipe.
      if (n <= 0) open_out = false;
      else if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
    }
  }
  (void)close(out[0]);  // a pipe we only read
  int status = 0;
  // A program that closed its output may still be busy: it gets the rest of the time.
  while (!timed_out) {
    // WNOHANG with 20 ms sleeps lets the loop notice the deadline instead of blocking on a child
    // that hangs.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (NowMs() >= deadline) timed_out = true;
    else usleep(20000);
  }
  if (timed_out) {
    // Our own child, not reaped yet: the pid is still its own. Only used at
    // the start and the stop, where this short wait blocks nothing.
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    // Whole seconds only: a timeout_ms of 1500 reads "1 s".
    why = argv[0] + " did not end within " + std::to_string(timeout_ms / 1000) + " s";
    return -1;
  }
  // A program ended by a signal has no exit code, so it is reported as a failure with the signal's
  // number.
  if (!WIFEXITED(status)) return why = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)), -1;
  // 127 is what ExecChild exits with when execvp fails, so it is taken as not run, even from a
  // program that chose that code itself.
  if (WEXITSTATUS(status) == 127) return why = argv[0] + " could not be run", -1;
  return WEXITSTATUS(status);
}

// Lowercase letters and digits only, 1 to 32 characters, so a name cannot hold a slash or a dot
// and every path built from it stays in its sysfs folder.
bool IsDeviceName(const std::string& name) {
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A candidate needs a size neither empty nor "0", no holders and no partitions of its own; it is
// kept when its sysfs link runs through "/usb" (usb set) or it belongs to a loop disk whose
// backing file lies strictly inside one of loop_dirs.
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
      // A disk's partition folders sit inside its own and begin with its name, e.g. "sdb1" inside
      // "sdb"; a disk with any of them is left for its partitions.
      if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
            return e.compare(0, name.size(), name) == 0 && access((base + "/" + e + "/partition").c_str(), F_OK) == 0;
          }))
        continue;
    }
    const std::string target = ReadLink(base);
    bool wanted = usb && target.find("/usb") != std::string::npos;
    // Both "loop3" and "loop3p1" reach here; DiskOf gives "loop3" for each, whose
    // loop/backing_file holds the image's path.
    if (!wanted && name.compare(0, 4, "loop") == 0) {
      // A partition of a loop device: the disk's image decides.
      const std::string backing = ReadFirstLine(root + DiskOf(name) + "/loop/backing_file");
      // An image must lie below one of the folders, not be the folder itself.
      wanted = std::any_of(loop_dirs.begin(), loop_dirs.end(), [&](const std::string& d) { return Inside(backing, d) && backing != d; });
    }
    if (!wanted) continue;
    unsigned major = 0, minor = 0;
    // The dev file holds "major:minor"; "8:17" becomes makedev(8, 17), and a device without it is
    // skipped.
    if (std::sscanf(ReadFirstLine(base + "/dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
    out.push_back({name, makedev(major, minor), DiskOf(name)});
  }
  // Sorted by name so the order does not depend on readdir: "sdb1" before "sdb2" before "sdc".
  std::sort(out.begin(), out.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return out;
}

Filesystem ProbeFilesystem(const std::string& device_path, std::string& why) {
  Filesystem fs;
  // The probe is freed by blkid_free_probe on every return path.
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
      blkid_new_probe_from_filename(device_path.c_str()), blkid_free_probe);
  if (!probe) {
    why = "cannot read " + device_path + ": " + std::strerror(errno);
    return fs;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  // blkid_do_safeprobe gives 0 for one filesystem, 1 when none is found, -2 when signatures
  // conflict, and other negatives for read errors.
  const int rc = blkid_do_safeprobe(probe.get());
  if (rc < 0) {
    why = rc == -2 ? "more than one filesystem signature" : "cannot probe " + device_path;
    return fs;
  }
  // No filesystem: an empty type and no reason.
  if (rc == 1) return fs;
  const auto value = [&](const char* name) {
    const char* data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(probe.get(), name, &data, &len) != 0 || !data) return std::string();
    // strnlen stops at the first NUL within len, so a terminator counted in len never enters the
    // string; a missing value gives an empty string.
    return std::string(data, strnlen(data, len));
  };
  fs.type = value("TYPE");
  fs.uuid = value("UUID");
  fs.label = value("LABEL");
  return fs;
}

// A mount matches when mountinfo's device number equals devno or when its source is a block node
// whose device number does, so a mount whose reported number differs from the node's is still
// found.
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
  // An exact match against unescaped mount points: "/mnt/a/" does not match "/mnt/a".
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
                 // comm is set by the process itself, so it goes through EscapeForLog before it
                 // joins the text.
                 found.push_back(EscapeForLog(comm) + " (pid " + pid + ")");
               });
  return found;
}

std::vector<std::string> ProcessesHoldingDevice(const std::string& device_path) {
  std::vector<std::string> found;
  // A descriptor's link target must equal device_path exactly; no other name for the same node
  // matches.
  EachOpenFile([&](const std::string& path) { return path == device_path; },
               [&](const std::string& pid, const std::string& comm) {
                 found.push_back(EscapeForLog(comm) + " (pid " + pid + ")");
               });
  return found;
}

std::string WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".new";
  const auto failed = [&](const std::string& what) { return what + " " + tmp + ": " + std::strerror(errno); };
  // O_NOFOLLOW keeps a symlink at the .new path from redirecting the write; O_TRUNC discards a
  // leftover from an earlier failure.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed("cannot create");
  std::string why;
  for (size_t done = 0; why.empty() && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried and short ones continue from done; a write of 0 counts as a
    // failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) why = failed("cannot write");
    else done += static_cast<size_t>(n);
  }
  // The umask must not decide who reads it.
  if (why.empty() && fchmod(fd, mode) != 0) why = failed("cannot set the mode of");
  // The data reaches the disk before the rename, so a crash never leaves path naming an empty or
  // partial file.
  if (why.empty() && fsync(fd) != 0) why = failed("cannot flush");
  // close runs even after an earlier failure, but only the first error is reported.
  if (close(fd) != 0 && why.empty()) why = failed("cannot close");
  if (why.empty() && rename(tmp.c_str(), path.c_str()) != 0) why = failed("cannot rename");
  if (!why.empty()) {
    // Already failing: a leftover .new file harms nothing and is replaced next time.
    (void)unlink(tmp.c_str());
    return why;
  }
  const size_t slash = path.rfind('/');
  // The parent folder: "/etc/box.conf" gives "/etc", "/box.conf" gives "/".
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "cannot open " + folder + ": " + std::strerror(errno);
  // Flushing the folder makes the rename itself last through a crash; failing here leaves the new
  // text in place and reports the flush.
  const int rc = fsync(dir);
  const int err = errno;
  (void)close(dir);  // read-only: nothing of ours is lost if it fails
  if (rc != 0) return "cannot flush " + folder + ": " + std::strerror(err);
  return {};
}

bool DeviceFree(const std::string& device_path) {
  // An O_EXCL open of a block device fails with EBUSY while it is mounted or claimed exclusively.
  const int fd = open(device_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != EBUSY;  // gone or unreadable: nobody holds it either
  (void)close(fd);  // opened only to ask
  return true;
}

bool HasProgram(const std::string& name) {
  // A name with a slash is refused so only a PATH search counts, as execvp does for a bare name.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // Each ':'-separated entry is tried in order; `<=` includes the last entry, and empty ones, from
  // "::" or a trailing ':', are skipped by end > start.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(start, end - start) + "/" + name;
    struct stat st {};
    // A regular file this process may execute; a folder of that name does not count.
    if (end > start && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

std::string GuardFolder(const std::string& folder, bool on) {
  // O_NOFOLLOW refuses a symlink in the folder's place, so the flag lands on the folder itself.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return folder + ": " + std::strerror(errno);
  int flags = 0;
  std::string why;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = "cannot read the flags of " + folder + ": " + std::strerror(errno);
  } else {
    // Only the immutable bit changes; when it already has the wanted value no set call is made.
    const int next = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (next != flags && ioctl(fd, FS_IOC_SETFLAGS, &next) != 0)
      why = "cannot make " + folder + (on ? " immutable: " : " mutable: ") + std::strerror(errno);
  }
  (void)close(fd);  // a folder opened for its flags
  return why;
}

std::string DiskOf(const std::string& name) {
  if (!IsDeviceName(name)) return name;
  const std::string base = "/sys/class/block/" + name;
  if (access((base + "/partition").c_str(), F_OK) != 0) return name;
  // A partition's folder sits inside its disk's.
  const std::string target = ReadLink(base);
  // For "sdb1" the link ends in ".../block/sdb/sdb1": end is the last slash, start the one before
  // it, and the text between is "sdb".
  const size_t end = target.rfind('/');
  const size_t start = end == std::string::npos ? std::string::npos : target.rfind('/', end - 1);
  if (start == std::string::npos) return name;
  const std::string disk = target.substr(start + 1, end - start - 1);
  // The result is checked like any name, so an odd link gives back name instead of a path
  // fragment.
  return IsDeviceName(disk) ? disk : name;
}

// Looks for uses in order, mounts outside own_root, then swap, then fstab, and reports the first
// with the part it found, e.g. "sdb1 is swap".
std::string BoxUseOf(const std::string& disk, const std::string& own_root, const std::string& fstab) {
  if (!IsDeviceName(disk)) return "not a device name";
  const std::string root = "/sys/class/block/" + disk;
  // The disk itself comes first so a filesystem written without partitions is found too.
  std::vector<std::string> parts = {disk};
  for (const std::string& e : DirEntries(root))
    if (e.compare(0, disk.size(), disk) == 0 && IsDeviceName(e) && access((root + "/" + e + "/partition").c_str(), F_OK) == 0)
      parts.push_back(e);
  const auto devno_of = [&](const std::string& part) -> dev_t {
    const std::string base = part == disk ? root : root + "/" + part;
    unsigned major = 0, minor = 0;
    // A part without a readable dev file gives 0, which is not kept, so it can never match.
    if (std::sscanf(ReadFirstLine(base + "/dev").c_str(), "%u:%u", &major, &minor) != 2) return 0;
    return makedev(major, minor);
  };
  std::vector<std::pair<std::string, dev_t>> devs;
  for (const std::string& p : parts)
    if (const dev_t d = devno_of(p)) devs.emplace_back(p, d);
  // Resolves a path to one of the disk's parts by the device number of the node it names, so
  // "/dev/sdb1", a udev link or any other node for that device all match.
  const auto match_path = [&](const std::string& path) -> std::string {
    struct stat st {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    for (const auto& [p, d] : devs)
      if (st.st_rdev == d) return p;
    return {};
  };
  for (const Mount& m : Mounts()) {
    if (Inside(m.point, own_root)) continue;
    for (const auto& [p, d] : devs)
      if (m.devno == d || match_path(m.source) == p)
        return p + " is mounted on " + EscapeForLog(m.point);
  }
  std::ifstream swaps("/proc/swaps");
  std::string line;
  // The first line is the heading.
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    // The first field is the path, blanks escaped as in mountinfo; a swap file is no block node
    // and matches nothing.
    const std::string path = Unescape(line.substr(0, line.find_first_of(" \t")));
    if (const std::string p = match_path(path); !p.empty()) return p + " is swap";
  }
  for (const FstabEntry& e : ParseFstab(fstab)) {
    std::string p;
    if (e.tag.empty()) {
      // An untagged entry names a device path directly.
      p = match_path(e.value);
    } else {
      // UUID=, LABEL=, PARTUUID=, PARTLABEL=: the links udev makes, when it runs;
      // the filesystem's own UUID and label otherwise.
      std::string tag = e.tag;
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The tag lowercased picks the udev folder: "UUID" with "1234" gives
      // "/dev/disk/by-uuid/1234".
      p = match_path("/dev/disk/by-" + tag + "/" + e.value);
      // Only UUID and LABEL can be read from the superblock, so only they fall back to probing
      // each part until one matches; an empty value never matches.
      for (size_t i = 0; p.empty() && i < parts.size() && (e.tag == "UUID" || e.tag == "LABEL"); ++i) {
        std::string why;
        const Filesystem fs = ProbeFilesystem("/dev/" + parts[i], why);
        if ((e.tag == "UUID" ? fs.uuid : fs.label) == e.value && !e.value.empty()) p = parts[i];
      }
    }
    if (!p.empty()) return p + " has an fstab entry (" + EscapeForLog(e.point) + ")";
  }
  return {};
}

namespace {

// The Host used in production: each call goes straight to the system or to the functions above,
// and it holds no state.
class RealHost : public Host {
 public:
  uint64_t NowMs() override { return router::NowMs(); }
  std::string WriteFile(const std::string& path, const std::string& text, mode_t mode) override {
    return WriteFileAtomically(path, text, mode);
  }
  std::string ReadFile(const std::string& path) override {
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line)) text += line + "\n";
    return text;
  }
  Child Spawn(const std::vector<std::string>& argv, const std::string& input) override {
    return StartChild(argv, input);
  }
  pid_t Reap(pid_t pid, int& status) override {
    pid_t r;
    // Retried only when interrupted; otherwise waitpid's result, status set when the pid ended.
    do r = waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r;
  }
  // Our own child, not yet reaped: the pid cannot belong to anyone else.
  void Kill(pid_t pid) override { (void)kill(pid, SIGKILL); }
  int Send(int sock, const void* data, size_t size, const sockaddr_in& to) override {
    return sendto(sock, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
  }
  std::vector<BlockDevice> Sticks(bool usb, const std::vector<std::string>& loop_dirs) override {
    return ListSticks(usb, loop_dirs);
  }
  Filesystem Probe(const std::string& device_path, std::string& why) override {
    return ProbeFilesystem(device_path, why);
  }
  std::vector<std::string> MountPointsOf(dev_t devno) override { return router::MountPointsOf(devno); }
  std::string BoxUseOf(const std::string& disk, const std::string& own_root) override {
    // /etc/fstab is read afresh on each call, so edits are seen.
    return router::BoxUseOf(disk, own_root, ReadFile("/etc/fstab"));
  }
  int Mount(const std::string& device, const std::string& folder, const std::string& type,
            const std::string& options, bool read_only) override {
    // Every mount gets nosuid, nodev and noexec, so nothing on a stick gains privileges, acts as a
    // device node or runs.
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (read_only ? MS_RDONLY : 0);
    return mount(device.c_str(), folder.c_str(), type.c_str(), flags, options.c_str()) == 0 ? 0 : errno;
  }
  // Flags 0: a busy filesystem fails with EBUSY instead of being detached.
  int Unmount(const std::string& folder) override { return umount2(folder.c_str(), 0) == 0 ? 0 : errno; }
  void Sync(const std::string& folder) override {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // nothing mounted there to sync
    // A failed sync shows again in the unmount that follows.
    (void)syncfs(fd);
    (void)close(fd);
  }
  bool IsMountPoint(const std::string& path) override { return router::IsMountPoint(path); }
  std::vector<std::string> MountPointsUnder(const std::string& folder) override {
    return router::MountPointsUnder(folder);
  }
  std::vector<std::string> Users(const std::string& folder) override { return ProcessesUsing(folder); }
  std::vector<std::string> Holders(const std::string& device_path) override {
    return ProcessesHoldingDevice(device_path);
  }
  bool DeviceFree(const std::string& device_path) override { return router::DeviceFree(device_path); }
  bool HasProgram(const std::string& name) override { return router::HasProgram(name); }
  bool ReadOnly(const std::string& folder) override {
    struct statvfs st {};
    // A statvfs failure counts as writable.
    return statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
  }
  std::string ReadHead(const std::string& path, size_t size) override {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; a single read may bring fewer
    // than size bytes, and the string is trimmed to what came.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string head(size, '\0');
    const ssize_t n = read(fd, head.data(), size);
    (void)close(fd);  // read only: nothing of ours to lose
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return head;
  }
  std::string Guard(const std::string& folder, bool on) override { return GuardFolder(folder, on); }
};

}  // namespace

Host& SystemHost() {
  // A function-local static is built once, on first call, so every caller shares one RealHost.
  static RealHost host;
  return host;
}

}  // namespace router
