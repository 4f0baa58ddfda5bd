// A checked stick is mounted (by the kernel's driver, or its FUSE program
// where the kernel has none: sticks/filesystems.cpp chooses), named and
// shared, then listed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

void Daemon::MountAndShare(Stick& stick) {
  stick.state = State::Refused;
  const auto on_disk = std::count_if(sticks_.begin(), sticks_.end(), [&](const auto& s) {
    return s.second.slot >= 0 && s.second.device.disk == stick.device.disk;
  });
  if (on_disk >= config_.slots_per_disk) {
    NotShared(stick, "stick " + Describe(stick) + " not shared: ",
              "its disk " + stick.device.disk + " already has " + std::to_string(on_disk) +
                  " sticks listed (slots_per_disk)");
    return;
  }
  const std::string path = "/dev/" + stick.device.name;
  const std::string folder = config_.mount_root + "/" + stick.device.name;
  const std::string& type = stick.fs.type;
  std::string why;
  if (host_.IsMountPoint(folder)) {
    why = folder + " is still mounted";
  } else if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "mkdir " + folder + ": " + std::strerror(errno);
  } else if (!Remember(folder, true)) {
    why = "cannot keep a record of its mount";
  }
  if (!why.empty()) {
    NotShared(stick, "stick " + Describe(stick) + " not shared: ", why);
    return;
  }
  stick.folder = folder;
  // While no stick is mounted on it, nothing may write into the folder: a
  // share whose mount went (or that smbd sees without it) must not fill the
  // box's own disk.
  if (const std::string why = host_.Guard(folder, true); !why.empty())
    Log("stick " + Describe(stick) + ": its mount folder is not guarded: " + why);
  MountStep step = MountStick(host_, type, path, folder, stick.fs.label);
  stick.served = step.served;
  if (step.program.empty()) {
    Mounted(stick, step.error);
    return;
  }
  stick.state = State::Mounting;
  const pid_t pid = RunJob(step.program, "", kHelperTimeoutMs,
         [this, name = stick.device.name, id = stick.id, folder, program = step.program[0]](
             int code, const std::string& output, const std::string& why) {
           std::string reason = why;
           if (reason.empty() && code != 0)
             reason = program + " failed (exit " + std::to_string(code) + "): " + EscapeForLog(output);
           if (reason.empty() && !host_.IsMountPoint(folder)) reason = program + " mounted nothing";
           Stick* s = Find(name, id);
           if (s && s->state == State::Mounting) {
             if (reason.empty()) FuseMounted(host_, folder, s->served);
             Mounted(*s, reason);
           } else if (host_.IsMountPoint(folder)) {
             // Pulled out while its helper ran: the mount goes like any other stale one.
             stale_mounts_[folder] = 0;
           }
         });
  if (pid > 0) stick.job = pid;
}

void Daemon::Mounted(Stick& stick, const std::string& why) {
  stick.state = State::Refused;
  stick.job = -1;
  const auto give_up = [&](const std::string& reason) {
    if (host_.IsMountPoint(stick.folder) && host_.Unmount(stick.folder) != 0) stale_mounts_[stick.folder] = 0;
    if (!stale_mounts_.count(stick.folder)) {
      // Empty and ours: a failure leaves at worst an empty folder behind.
      DropFolder(stick.folder);
    }
    stick.folder.clear();
    NotShared(stick, "stick " + Describe(stick) + " not shared: ", reason);
  };
  if (!why.empty()) return give_up(why);
  std::vector<std::string> taken(admin_shares_.begin(), admin_shares_.end());
  for (const auto& [name, other] : sticks_)
    if (other.slot >= 0 || other.state == State::Shared) taken.push_back(other.share);
  stick.share = ShareNameFromLabel(stick.fs.label, taken);
  if (!List(stick)) return give_up("every slot is taken");
  stick.state = State::Shared;
  // Shared before listed: an agent connects as soon as it sees the name.
  if (!Publish()) {
    Unlist(stick, true);
    return give_up("the Samba include could not be written");
  }
  std::string note;
  if (Lower(stick.share) != Lower(ShareNameFromLabel(stick.fs.label, {})))
    note = " (its label's name is taken)";
  Log("stick " + stick.share + " plugged into slot " + std::to_string(stick.slot) + ": " + Describe(stick) +
      " mounted on " + stick.folder + " " + DescribeServed(stick.served) + note);
}

}  // namespace router
