// A checked stick is mounted (by the kernel's driver, or its FUSE program
// where the kernel has none), named and shared, then listed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

namespace {

// Owner root and nobody else: smbd runs as root, and no local user of the box
// reads a stick.
constexpr char kPrivate[] = "uid=0,gid=0,umask=077";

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
  const std::string kernel_type = type == "ntfs" ? "ntfs3" : type;
  if (host_.KernelHas(kernel_type)) {
    stick.served = {kernel_type, false, false, ""};
    const int err = host_.Mount(path, folder, kernel_type, IsExt(type) ? "" : kPrivate);
    Mounted(stick, err ? "mount: " + std::string(std::strerror(err)) : "");
    return;
  }
  // The kernel has no driver for it: the FUSE program does the mount.
  const std::string options = std::string("nosuid,nodev,noexec,") + kPrivate;
  std::vector<std::string> argv;
  if (type == "vfat") argv = {"fusefat", "-o", "rw+," + options, path, folder};
  else if (type == "exfat") argv = {"mount.exfat-fuse", "-o", options, path, folder};
  else if (type == "ntfs") argv = {"ntfs-3g", "-o", options, path, folder};
  if (argv.empty()) {
    Mounted(stick, "no way to mount " + type);
    return;
  }
  stick.served = {argv[0], true, false, ""};
  stick.state = State::Mounting;
  const pid_t pid = RunJob(argv, "", kHelperTimeoutMs,
         [this, name = stick.device.name, id = stick.id, folder, program = argv[0]](
             int code, const std::string& output, const std::string& why) {
           std::string reason = why;
           if (reason.empty() && code != 0)
             reason = program + " failed (exit " + std::to_string(code) + "): " + EscapeForLog(output);
           if (reason.empty() && !host_.IsMountPoint(folder)) reason = program + " mounted nothing";
           Stick* s = Find(name, id);
           if (s && s->state == State::Mounting) {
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
      (void)rmdir(stick.folder.c_str());  // ours; at worst an empty folder stays
      Remember(stick.folder, false);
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
      " mounted on " + stick.folder + note);
}

}  // namespace router
