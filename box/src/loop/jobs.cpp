// The children the loop runs (checks, mount helpers, sync, testparm,
// smbcontrol, smbpasswd): started without waiting, their output read as it
// comes, their end heard by the loop, killed when they overrun.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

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

}  // namespace router
