/*
 * Turns stop signals, and optionally child exits, into bytes on a non-blocking pipe.
 */
#include "signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int g_write_end = -1;

void OnSignal(int sig) {
  const char c = sig == SIGCHLD ? 'c' : 's';
  // The handler's write may change errno, which the interrupted code may still be reading.
  const int saved = errno;
  // Nothing to do if the pipe is full: a byte is already waiting.
  (void)!write(g_write_end, &c, 1);
  errno = saved;
}

}  // namespace

std::string OpenSignalPipe(int& read_fd, bool wake_on_child) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + std::strerror(errno);
  // The write end is stored before any handler is installed, so an early signal already has a pipe
  // to write to.
  g_write_end = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0 ||
      (wake_on_child && sigaction(SIGCHLD, &sa, nullptr) != 0))
    return std::string("sigaction: ") + std::strerror(errno);
  signal(SIGPIPE, SIG_IGN);
  read_fd = fds[0];
  return {};
}
