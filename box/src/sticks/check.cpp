// A stick's filesystem check before it is mounted, one disk at a time.
#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

namespace {

// The automatic check of each filesystem the daemon shares; none for NTFS,
// which ntfs-3g refuses to mount when it is not clean.
std::vector<std::string> FsckCommand(const std::string& type, const std::string& device) {
  if (IsExt(type)) return {"e2fsck", "-p", device};
  if (type == "vfat") return {"fsck.vfat", "-a", device};
  if (type == "exfat") return {"fsck.exfat", "-p", device};
  return {};
}

}  // namespace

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
  NotShared(stick, "stick " + Describe(stick) + " not shared: ", reason);
}

}  // namespace router
