#include "sticks/filesystems.h"

#include <cerrno>
#include <cstring>

#include "rules.h"

namespace router {

namespace {

// Owner root and nobody else: smbd runs as root, and no local user of the box
// reads a stick.
constexpr char kPrivate[] = "uid=0,gid=0,umask=077";
// What every FUSE program is told; the kernel's mounts get the same as flags.
constexpr char kFuseBase[] = "nosuid,nodev,noexec,uid=0,gid=0,umask=077";

// As udisks2 mounts them: errors leave the stick read-only instead of
// spreading, names are UTF-8, and FAT writes each file out as it is closed
// and keeps the case of short names as Windows shows them.
std::string KernelOptions(const std::string& type) {
  if (IsExt(type)) return "errors=remount-ro";
  const std::string base = kPrivate;
  if (type == "vfat") return base + ",flush,utf8,shortname=mixed,errors=remount-ro";
  if (type == "exfat") return base + ",iocharset=utf8,errors=remount-ro";
  if (type == "ntfs3") return base + ",iocharset=utf8";
  return base;
}

std::string FirstLine(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return EscapeForLog(line.substr(0, 200));
  }
  return {};
}

// The label's directory entry as fusefat lists it: its bytes without blanks.
// Only a name that is safe in a line of the Samba configuration.
std::string LabelEntry(const std::string& label) {
  std::string name;
  for (char c : label)
    if (c != ' ') name += c;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("_-.~!()&'@+", c)))
      return {};
  return name.size() <= 11 ? name : std::string();
}

// A hibernation file whose header is not blank: Windows will resume from it,
// and whatever the box writes meanwhile is lost or breaks the volume.
bool Hibernated(Host& host, const std::string& folder) {
  std::string head = host.ReadHead(folder + "/hiberfil.sys", 4);
  for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return head == "hibr" || head == "wake";
}

}  // namespace

bool IsExt(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

bool IsSharedType(const std::string& type) {
  return IsExt(type) || type == "vfat" || type == "exfat" || type == "ntfs";
}

std::vector<std::string> FsckCommand(const std::string& type, const std::string& device) {
  if (IsExt(type)) return {"e2fsck", "-p", device};
  if (type == "vfat") return {"fsck.vfat", "-a", device};
  if (type == "exfat") return {"fsck.exfat", "-p", device};
  return {};
}

CheckVerdict ReadCheck(const std::string& program, int code, const std::string& why, const std::string& output) {
  const std::string said = FirstLine(output);
  const auto with_output = [&](std::string text) { return said.empty() ? text : text + ": \"" + said + "\""; };
  if (code < 0) return {false, why};
  if (code == 127) return {false, "the checking program is not installed (" + program + ")"};
  // fsck.vfat has codes of its own: 1 errors found (and, with -a, corrected),
  // 2 a usage error with the stick not read at all.
  if (program == "fsck.vfat") {
    if (code == 0) return {true, ""};
    if (code == 1) return {true, with_output("the check corrected errors")};
    return {false, with_output("the check could not run (" + program + " exit " + std::to_string(code) + ")")};
  }
  // e2fsck and fsck.exfat: fsck's bits. 1 corrected, 2 corrected and reboot
  // advised (for the box's own root only); the rest leave the stick unsure.
  if (code == 0) return {true, ""};
  if ((code & ~3) == 0) return {true, with_output("the check corrected errors")};
  std::string reason;
  if (code & 4) reason = "the check found errors it could not correct";
  else if (code & 8) reason = "the check could not run (an operational error: the device in use or unreadable)";
  else if (code & 32) reason = "the check was cancelled";
  else if (code & 16) reason = "the checking program was called wrongly (a usage error)";
  else if (code & 128) reason = "the checking program is broken (a shared-library error)";
  else reason = "the check ended with an unknown result";
  return {false, with_output(reason + " (exit " + std::to_string(code) + ")")};
}

std::string DescribeServed(const Served& served) {
  std::string text = served.fuse ? "through " + served.driver + " (FUSE)" : "by the kernel (" + served.driver + ")";
  if (served.read_only) text += ", read-only: " + served.read_only_why;
  return text;
}

MountStep MountStick(Host& host, const std::string& type, const std::string& device, const std::string& folder,
                     const std::string& label) {
  MountStep step;
  Served& s = step.served;
  const auto fuse = [&](const std::string& program, const std::string& options) {
    s.driver = program;
    s.fuse = true;
    step.program = {program, "-o", options, device, folder};
  };
  const auto read_only = [&](const std::string& why) {
    s.read_only = true;
    s.read_only_why = why;
  };
  if (type == "ntfs") {
    // ntfs-3g first: it knows a volume Windows left in use, and then mounts
    // it read-only rather than replay or wipe Windows' journal (norecover).
    if (host.HasProgram("ntfs-3g")) {
      fuse("ntfs-3g", std::string("norecover,windows_names,") + kFuseBase);
      return step;
    }
    s.driver = "ntfs3";
    // Read-only first: ntfs3 does not look for a hibernated Windows, and a
    // read-write mount marks the volume in use at once.
    int err = host.Mount(device, folder, "ntfs3", KernelOptions("ntfs3"), true);
    if (err == ENODEV) {
      step.error = "this kernel has no NTFS driver: install ntfs-3g (or the kernel's ntfs3 module)";
      return step;
    }
    if (err != 0) {
      step.error = "mount (ntfs3, read-only): " + std::string(std::strerror(err));
      return step;
    }
    if (Hibernated(host, folder)) {
      read_only(kUnsafeWindowsVolume);
      return step;
    }
    if ((err = host.Unmount(folder)) != 0) {
      read_only("cannot mount it again read-write: umount: " + std::string(std::strerror(err)));
      return step;
    }
    // Without "force": ntfs3 refuses a volume whose dirty mark Windows left.
    if ((err = host.Mount(device, folder, "ntfs3", KernelOptions("ntfs3"), false)) == 0) return step;
    const int again = host.Mount(device, folder, "ntfs3", KernelOptions("ntfs3"), true);
    if (again != 0) {
      step.error = "mount (ntfs3): " + std::string(std::strerror(err));
      return step;
    }
    read_only(err == EINVAL ? kUnsafeWindowsVolume : "mount read-write: " + std::string(std::strerror(err)));
    return step;
  }
  s.driver = type;
  int err = host.Mount(device, folder, type, KernelOptions(type), false);
  if (err == EROFS || err == EACCES) {
    // A stick whose write-protect switch is on.
    if ((err = host.Mount(device, folder, type, KernelOptions(type), true)) == 0)
      read_only("the stick is write-protected");
  }
  if (err == 0) return step;
  if (err != ENODEV) {
    step.error = "mount (" + type + "): " + std::strerror(err);
    return step;
  }
  // The kernel has no such filesystem: its module is missing, not unloaded
  // (mount(2) loads it).
  if (type == "vfat") {
    // fusefat writes only experimentally: it reads.
    if (!host.HasProgram("fusefat")) {
      step.error = "this kernel has no FAT driver (vfat) and fusefat is not installed";
      return step;
    }
    fuse("fusefat", std::string("ro,") + kFuseBase);
    read_only("this kernel has no FAT driver; fusefat only reads it safely (the kernel's vfat module would make "
              "it writable)");
    s.hidden_name = LabelEntry(label);
    return step;
  }
  if (type == "exfat") {
    if (!host.HasProgram("mount.exfat-fuse")) {
      step.error = "this kernel has no exFAT driver: install exfat-fuse (or the kernel's exfat module)";
      return step;
    }
    fuse("mount.exfat-fuse", kFuseBase);
    return step;
  }
  step.error = "this kernel has no " + type + " driver";
  return step;
}

void FuseMounted(Host& host, const std::string& folder, Served& served) {
  if (served.driver == "ntfs-3g" && host.ReadOnly(folder)) {
    served.read_only = true;
    served.read_only_why = kUnsafeWindowsVolume;
  }
}

}  // namespace router
