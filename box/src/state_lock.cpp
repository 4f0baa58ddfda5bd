/*
 * Keeps one daemon per state_dir with an exclusive, non-blocking flock on state_dir/lock, held
 * through `fd` for the life of the process. The winner truncates the file and writes its pid; a
 * loser reads that pid back and names it in its error.
 */
#include "state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace router {

namespace {

// The holder's pid as it wrote it; empty while it has not yet.
std::string HolderPid(int fd) {
  char text[16] = {};
  // Reads at most 15 bytes from offset 0, so `text` stays NUL-ended and no file offset moves;
  // anything but digits and trailing newlines counts as no pid yet.
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

}  // namespace

std::string LockStateDir(const std::string& state_dir, int& fd) {
  if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return "state_dir " + state_dir + ": " + std::strerror(errno);
  const std::string path = state_dir + "/lock";
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) return path + ": " + std::strerror(e);
    // The holder writes its pid just after it took the lock.
    std::string pid;
    // Polls up to 20 times 50 ms (about a second) for a pid, in case the holder has locked but not
    // yet written; the descriptor is then closed and `fd` set to -1.
    for (int i = 0; i < 20 && (pid = HolderPid(fd)).empty(); ++i) usleep(50000);
    close(fd);
    fd = -1;
    return "another shelvar-router runs (pid " + (pid.empty() ? std::string("unknown") : pid) + ")";
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return path + ": " + std::strerror(errno);
  return {};
}

}  // namespace router
