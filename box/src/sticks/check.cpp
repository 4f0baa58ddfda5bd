// A stick's filesystem check before it is mounted, one disk at a time.
#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

// A stick waits when another stick on its disk is Checking, and StartWaitingOn starts it once that
// check ends.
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
  // Waiting sticks are started in turn until one stays in Checking. A stick whose type has no
  // check goes straight to MountAndShare, so the loop moves on to the next one.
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
  // The timeout is in milliseconds: 300 seconds in the config gives 300000. The callback keeps the
  // name and id rather than the Stick, and Find matches both, because the stick may be gone by
  // then. StartWaitingOn runs either way, so the disk's queue still moves on.
  const pid_t pid = RunJob(fsck, "", config_.fsck_timeout_seconds * 1000,
         [this, name = stick.device.name, id = stick.id, disk = stick.device.disk, program = fsck[0]](
             int code, const std::string& output, const std::string& why) {
           if (Stick* s = Find(name, id); s && s->state == State::Checking)
             Checked(*s, ReadCheck(program, code, why, output));
           StartWaitingOn(disk);
         });
  if (pid > 0) stick.job = pid;
}

void Daemon::Checked(Stick& stick, const CheckVerdict& verdict) {
  // The stick leaves Checking before anything else, so the callback's StartWaitingOn that follows
  // finds the disk free.
  stick.state = State::Refused;
  stick.job = -1;
  if (verdict.share) {
    if (!verdict.note.empty()) Log("stick " + Describe(stick) + ": " + verdict.note);
    MountAndShare(stick);
    return;
  }
  NotShared(stick, "stick " + Describe(stick) + " not shared: ", verdict.note);
}

}  // namespace router
