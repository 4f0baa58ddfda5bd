// A stick comes: the kernel's device events, the look at every device they
// set off, and what is asked of a new device before it is checked (not
// mounted elsewhere, not the box's own disk, a filesystem the box shares, the
// names the box's Samba already has).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

namespace {

// A stick held where the mount table does not show it is looked at again this often.
constexpr uint64_t kElsewhereRetryMs = 2000;

}  // namespace

std::string Daemon::Describe(const Stick& stick) const {
  return stick.device.name + " (" + (stick.fs.type.empty() ? "?" : stick.fs.type) + ", label " +
         Quoted(stick.fs.label) + ")";
}

void Daemon::NotShared(Stick& stick, const std::string& head, const std::string& why) {
  stick.state = State::Refused;
  stick.note = why;
  Log(head + why);
}

Daemon::Stick* Daemon::Find(const std::string& name, uint64_t id) {
  const auto it = sticks_.find(name);
  return it != sticks_.end() && it->second.id == id ? &it->second : nullptr;
}

void Daemon::OnUevent() {
  bool block = false;
  for (;;) {
    char buf[8192];
    const ssize_t n = recv(uevent_, buf, sizeof buf - 1, 0);
    if (n < 0) {
      // The kernel dropped events for a full buffer: look at every device.
      if (errno == ENOBUFS) block = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;
    }
    buf[n] = '\0';
    std::string action, devname, subsystem;
    for (size_t i = 0; i < static_cast<size_t>(n); i += std::strlen(buf + i) + 1) {
      const std::string field(buf + i);
      if (field.compare(0, 7, "ACTION=") == 0) action = field.substr(7);
      else if (field.compare(0, 8, "DEVNAME=") == 0) devname = field.substr(8);
      else if (field.compare(0, 10, "SUBSYSTEM=") == 0) subsystem = field.substr(10);
    }
    if (subsystem != "block") continue;
    block = true;
    if (devname.compare(0, 5, "/dev/") == 0) devname = devname.substr(5);
    if (!IsDeviceName(devname)) continue;
    // A loop device pulled while mounted stays in sysfs until its last close:
    // the remove event is what says it is gone.
    if (action == "remove") removed_.insert(devname);
    else if (action == "add" || action == "change") removed_.erase(devname);
  }
  if (block) Scan();
}

void Daemon::Scan() {
  std::vector<BlockDevice> present = host_.Sticks(config_.watch_usb, config_.watch_loop_dirs);
  present.erase(std::remove_if(present.begin(), present.end(),
                               [&](const BlockDevice& d) { return removed_.count(d.name) > 0; }),
                present.end());
  for (auto it = sticks_.begin(); it != sticks_.end();) {
    const auto here = std::find_if(present.begin(), present.end(), [&](const BlockDevice& d) {
      return d.name == it->first && d.devno == it->second.device.devno;
    });
    if (here != present.end()) {
      ++it;
      continue;
    }
    // A check killed here starts the next one of its disk when it has ended.
    Pulled(it->second);
    it = sticks_.erase(it);
  }
  for (const BlockDevice& d : present)
    if (!sticks_.count(d.name)) Plugged(d);
}

void Daemon::Plugged(const BlockDevice& device) {
  Stick& stick = sticks_[device.name];
  stick.device = device;
  stick.id = next_id_++;
  stick.state = State::Refused;
  const std::string path = "/dev/" + device.name;
  if (const auto points = host_.MountPointsOf(device.devno); !points.empty()) {
    stick.mounted_elsewhere = true;
    NotShared(stick, "device " + device.name + " left alone: ", "mounted elsewhere (" + EscapeForLog(points.front()) + ")");
    return;
  }
  // A partition of a disk the box itself uses (its boot disk on USB, an
  // automount, swap) is never checked or shared, mounted or not.
  if (const std::string use = host_.BoxUseOf(device.disk, config_.mount_root); !use.empty()) {
    NotShared(stick, "device " + device.name + " left alone: ", "its disk " + device.disk + " is the box's own (" + use + ")");
    return;
  }
  // Mounted where this mount table does not show it (a container, a
  // service's private mounts), or held exclusively.
  if (!host_.DeviceFree(path)) {
    stick.mounted_elsewhere = true;
    if (!elsewhere_due_) elsewhere_due_ = host_.NowMs() + kElsewhereRetryMs;
    Log("device " + device.name + " left alone: in use elsewhere (mounted in another mount namespace, or held)");
    return;
  }
  std::string why;
  stick.fs = host_.Probe(path, why);
  if (!why.empty()) {
    NotShared(stick, "device " + device.name + " not shared: ", why);
    return;
  }
  const std::string& type = stick.fs.type;
  if (type.empty()) {
    NotShared(stick, "device " + device.name + " not shared: ", "no filesystem found");
    return;
  }
  if (!IsSharedType(type)) {
    NotShared(stick, "device " + Describe(stick) + " not shared: ", "a filesystem it does not share");
    return;
  }
  stick.key = stick.fs.uuid.empty() ? "device " + device.name : stick.fs.uuid;
  // The names the box's Samba already has, in every file it loads, as they
  // are now: the admin may have changed them since the last stick.
  stick.state = State::Naming;
  const std::set<std::string> ours_before = published_;
  RunJob({"testparm", "-s", config_.samba_config}, "", kHelperTimeoutMs,
         [this, name = device.name, id = stick.id, ours_before](int code, const std::string& output,
                                                                 const std::string& why) {
           Stick* s = Find(name, id);
           if (!s || s->state != State::Naming) return;
           if (code != 0) {
             NotShared(*s, "stick " + Describe(*s) + " not shared: ",
                       "cannot read the box's Samba shares (" +
                           (why.empty() ? "testparm exit " + std::to_string(code) : why) + ")");
             return;
           }
           admin_shares_.clear();
           for (const std::string& n : SectionNames(output))
             if (!ours_before.count(n) && !published_.count(n)) admin_shares_.insert(n);
           Named(*s);
         });
}

void Daemon::MountsChanged() {
  if (std::any_of(sticks_.begin(), sticks_.end(), [](const auto& s) { return s.second.mounted_elsewhere; }))
    elsewhere_due_ = host_.NowMs();
}

void Daemon::LookAgainElsewhere(uint64_t now) {
  if (!elsewhere_due_ || now < elsewhere_due_) return;
  elsewhere_due_ = 0;
  bool rescan = false, hidden = false;
  for (auto it = sticks_.begin(); it != sticks_.end();) {
    const Stick& s = it->second;
    // A mount this table shows wakes the loop when it goes: no timer for it.
    if (!s.mounted_elsewhere || !host_.MountPointsOf(s.device.devno).empty()) {
      ++it;
      continue;
    }
    if (!host_.DeviceFree("/dev/" + s.device.name)) {
      hidden = true;
      ++it;
      continue;
    }
    Log("device " + s.device.name + " is no longer in use elsewhere: looked at afresh");
    it = sticks_.erase(it);
    rescan = true;
  }
  if (hidden) elsewhere_due_ = now + kElsewhereRetryMs;
  if (rescan) Scan();
}

}  // namespace router
