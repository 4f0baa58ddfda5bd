// What each filesystem of a stick needs: its check and what the check's exit
// means, the driver that serves it and its mount options. The kernel's own
// driver comes first; a FUSE program only where the kernel has none, and
// never one that writes a stick unsafely.
#pragma once
#include <string>
#include <vector>

#include "system.h"

namespace router {

bool IsExt(const std::string& type);
// ext2/3/4, vfat, exfat and ntfs: the filesystems the box shares.
bool IsSharedType(const std::string& type);

// The automatic check of the filesystem (none for NTFS, whose drivers refuse
// what is not clean); empty when there is none.
std::vector<std::string> FsckCommand(const std::string& type, const std::string& device);

// What a check's end means for the stick: shared or not, and the line the log
// gives it (empty for a clean stick). `code` is the exit code, -1 with `why`
// when the program did not end by itself; `output` is what it printed, of
// which the first line goes into the log.
struct CheckVerdict {
  bool share = false;
  std::string note;
};
CheckVerdict ReadCheck(const std::string& program, int code, const std::string& why, const std::string& output);

// The reason a Windows volume is shared read-only.
constexpr char kUnsafeWindowsVolume[] =
    "not safely removed from Windows (or Windows is hibernated): check it on a Windows PC";

// Who serves a mounted stick, and whether PCs may write on it.
struct Served {
  std::string driver;  // "vfat", "ntfs3" (the kernel's) or "ntfs-3g" (a FUSE program)
  bool fuse = false;
  bool read_only = false;
  std::string read_only_why;
  // A name in the stick's root that is no file of its own (the label as
  // fusefat shows it): kept out of the share.
  std::string hidden_name;
};
// "by the kernel (vfat)" or "through ntfs-3g (FUSE)", and ", read-only: why".
std::string DescribeServed(const Served& served);

// The first step of a stick's mount: the kernel's mount is tried here (the
// kernel loads its module itself); a FUSE program, when that is the way, is
// returned for the caller to run as a child. `error` set: not mounted.
struct MountStep {
  std::string error;
  std::vector<std::string> program;
  Served served;
};
MountStep MountStick(Host& host, const std::string& type, const std::string& device, const std::string& folder,
                     const std::string& label);
// After the FUSE program of a step mounted the stick: ntfs-3g mounts a volume
// Windows did not close read-only by itself.
void FuseMounted(Host& host, const std::string& folder, Served& served);

}  // namespace router
