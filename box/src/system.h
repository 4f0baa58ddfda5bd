// What the daemon asks of the box: block devices, filesystems, mounts and
// other programs. Programs run from argument vectors only, never a shell: a
// label or a device field must never become a command.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace router {

// Runs argv[0] (looked up on PATH) with `input` on its standard input and its
// output into `output` (at most 64 KiB kept); at most `timeout_ms`, then it is
// killed. The exit code, or -1 with `why` set when it did not run or end.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeout_ms, std::string& output,
               std::string& why);
// Starts argv[0] with no input and its output discarded; its pid, or -1.
pid_t StartProgram(const std::vector<std::string>& argv);

// A block device that could be a stick, as sysfs shows it now.
struct BlockDevice {
  std::string name;  // the kernel's name: "sdb1", "loop3"
  dev_t devno = 0;
};
// The devices that count as sticks: whole disks without partitions and
// partitions, of size > 0, on USB (when `usb`) or loop devices whose backing
// file lies inside one of `loop_dirs`, not held by another driver.
std::vector<BlockDevice> ListSticks(bool usb, const std::vector<std::string>& loop_dirs);

// A kernel block device name: letters and digits only.
bool IsDeviceName(const std::string& name);

struct Filesystem {
  std::string type, uuid, label;  // as the superblock says, bytes unchanged
};
// The filesystem on the device; empty type when none is found. `why` tells a
// failure to read the device.
Filesystem ProbeFilesystem(const std::string& device_path, std::string& why);

// The mounts whose device is devno; and whether a path is a mount point.
std::vector<std::string> MountPointsOf(dev_t devno);
bool IsMountPoint(const std::string& path);
std::vector<std::string> MountPointsUnder(const std::string& folder);

// Processes with a file, a folder or their working folder inside `folder`, as
// "comm (pid N)"; the daemon itself left out.
std::vector<std::string> ProcessesUsing(const std::string& folder);
// Processes that hold the device node open (a FUSE helper still writing).
std::vector<pid_t> ProcessesHoldingDevice(const std::string& device_path);

uint64_t NowMs();

}  // namespace router
