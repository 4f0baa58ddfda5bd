// Every way a stick ends: a removal asked for (sync, unmount, the wait until
// no process holds the device), pulled out without one, and the daemon
// stopping.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "daemon.h"
#include "daemon_parts.h"
#include "throttle.h"

namespace router {

namespace {

constexpr int kUnmountTries = 10;       // 200 ms apart: smbd lets go a moment after close-share
constexpr uint64_t kReleaseGraceMs = 6000;

}  // namespace

void Daemon::Removal(int slot, const std::string& from) {
  const auto it = std::find_if(sticks_.begin(), sticks_.end(), [&](const auto& s) { return s.second.slot == slot; });
  if (it == sticks_.end()) {
    Log("removal of slot " + std::to_string(slot) + " asked by " + from + ": no stick there");
    return;
  }
  Stick& stick = it->second;
  if (stick.state != State::Shared) return;  // its removal is under way already
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(slot);
  // Files still open (another PC writes on it, a program on the box): the
  // stick stays shared and listed rather than lose what they write.
  if (const auto users = host_.Users(stick.folder); !users.empty()) {
    Log(head + " stays shared: removal asked by " + from + ", but it is in use by " + Joined(users));
    return;
  }
  stick.state = State::Ejecting;
  if (!Publish()) {
    stick.state = State::Shared;
    Log(head + " stays shared: removal asked by " + from + ", but the Samba include could not be written");
    return;
  }
  stick.asked_by = from;
  stick.tries = 0;
  stick.synced = false;
  // The data goes to the stick before anything says it may go, by a child:
  // writing out a full cache takes as long as the stick makes it take.
  stick.due_ms = UINT64_MAX;
  RunJob({"sync", "-f", stick.folder}, "", kHelperTimeoutMs,
         [this, name = stick.device.name, id = stick.id](int code, const std::string&, const std::string& why) {
           Stick* s = Find(name, id);
           if (!s || s->state != State::Ejecting) return;
           // A sync that failed shows again in the unmount, which writes out what is left.
           if (code != 0) Log("stick " + s->share + ": sync: " + (why.empty() ? "exit " + std::to_string(code) : why));
           s->synced = true;
           s->due_ms = host_.NowMs();
         });
}

void Daemon::TryEject(Stick& stick, uint64_t now) {
  // smbd must have been told to close the share before an unmount can work.
  if (samba_busy_) {
    stick.due_ms = now + 50;
    return;
  }
  if (!stick.synced) return;
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(stick.slot);
  const int err = host_.Unmount(stick.folder);
  if (err == EBUSY && ++stick.tries < kUnmountTries) {
    stick.due_ms = now + 200;
    return;
  }
  if (err != 0) {
    std::string why = "umount " + stick.folder + ": " + std::strerror(err);
    if (const auto users = host_.Users(stick.folder); !users.empty()) why += " (in use by " + Joined(users) + ")";
    stick.state = State::Shared;
    Publish();
    Log(head + " stays shared: removal asked by " + stick.asked_by + ", but " + why);
    return;
  }
  // A FUSE program may still be writing out what it held: the stick is done
  // when no process holds the device any more.
  stick.state = State::Releasing;
  stick.told_held = false;
  stick.grace_end_ms = now + kReleaseGraceMs;
  TryRelease(stick, now);
}

void Daemon::TryRelease(Stick& stick, uint64_t now) {
  const std::string head = "stick " + stick.share + " in slot " + std::to_string(stick.slot);
  const std::string device = "/dev/" + stick.device.name;
  const auto holders = host_.Holders(device);
  // Free of every process here and of every mount, in any mount namespace:
  // only the kernel's refusal of an exclusive open sees them all.
  if (holders.empty() && host_.DeviceFree(device)) {
    DropFolder(stick.folder);
    Unlist(stick, true);
    stick.state = State::Ejected;
    Log(head + " removed as asked by " + stick.asked_by + ": unmounted, it may be pulled out");
    return;
  }
  if (!stick.told_held && now >= stick.grace_end_ms) {
    stick.told_held = true;
    Log(head + " is unmounted but still held by " +
        (holders.empty() ? "a mount elsewhere (another mount namespace)" : Joined(holders)) +
        ": it stays listed until they let go");
  }
  stick.due_ms = now + (stick.told_held ? 1000 : 200);
}

void Daemon::Pulled(Stick& stick) {
  // A stick that drops off the bus unasked is, on a Pi, most often one its
  // USB ports could no longer power.
  const auto power_note = [this] {
    if (const auto flags = ReadThrottled("/sys"))
      if (const std::string note = UnderVoltageNote(*flags); !note.empty()) Log(note);
  };
  if (stick.job > 0 && jobs_.count(stick.job)) host_.Kill(stick.job);
  switch (stick.state) {
    case State::Naming:
    case State::Waiting:
    case State::Checking:
    case State::Mounting:
      Log("stick " + Describe(stick) + " pulled out during its check");
      power_note();
      return;
    case State::Releasing:
      Unlist(stick, true);
      Log("stick " + stick.share + " pulled out after its removal, while still held");
      DropFolder(stick.folder);
      return;
    case State::Ejected:
      Log("stick " + stick.share + " pulled out after its removal");
      return;
    case State::Refused:
      return;
    case State::Shared:
    case State::Ejecting:
      break;
  }
  const int slot = stick.slot;
  stick.state = State::Refused;
  Unlist(stick, false);
  Publish();
  Log("stick " + stick.share + " pulled out of slot " + std::to_string(slot) + " without removal");
  power_note();
  host_.Sync(stick.folder);
  if (const int err = host_.Unmount(stick.folder); err != 0) {
    Log("its mount stays until it is free: umount " + stick.folder + ": " + std::strerror(err));
    stale_mounts_[stick.folder] = host_.NowMs() + kStaleRetryMs;
    return;
  }
  DropFolder(stick.folder);
}

void Daemon::StopAll() {
  for (auto& [pid, job] : jobs_) {
    host_.Kill(pid);
    int status = 0;
    // Stopping: this one wait on a killed child is short, and nothing else is served.
    (void)waitpid(pid, &status, 0);
    CloseFd(job.fd);
  }
  jobs_.clear();
  samba_busy_ = false;
  for (auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) stick.state = State::Ejecting;
  Publish(false);
  // The shares are closed before their mounts go; a failure shows as a busy unmount below.
  std::string output, why;
  (void)RunProgram({"smbcontrol", "-s", config_.samba_config, "smbd", "reload-config"}, "", 5000, output, why);
  for (const std::string& share : std::set<std::string>(to_close_))
    (void)RunProgram({"smbcontrol", "-s", config_.samba_config, "smbd", "close-share", share}, "", 5000, output, why);
  for (auto& [name, stick] : sticks_) {
    if (stick.folder.empty()) continue;
    if (!host_.IsMountPoint(stick.folder)) {
      // Its mount went some other way: the empty, guarded folder goes.
      if (stick.state == State::Ejecting) DropFolder(stick.folder);
      continue;
    }
    host_.Sync(stick.folder);
    int err = host_.Unmount(stick.folder);
    for (int i = 0; i < kUnmountTries && err == EBUSY; ++i) {
      usleep(200000);  // stopping: nothing else is served any more
      err = host_.Unmount(stick.folder);
    }
    if (err == 0) {
      DropFolder(stick.folder);
      Log("unmounted " + Describe(stick));
    } else {
      Log("left mounted: umount " + stick.folder + ": " + std::strerror(err));
    }
  }
}

}  // namespace router
