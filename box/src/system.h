// What the daemon asks of the box: block devices, filesystems, mounts and
// other programs. Programs run from argument vectors only, never a shell: a
// label or a device field must never become a command.
#pragma once
#include <netinet/in.h>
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

// A block device that could be a stick, as sysfs shows it now.
struct BlockDevice {
  std::string name;  // the kernel's name: "sdb1", "loop3"
  dev_t devno = 0;
  std::string disk;  // the disk it is part of: DiskOf(name)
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
// Processes that hold the device node open (a FUSE helper still writing), as
// "comm (pid N)".
std::vector<std::string> ProcessesHoldingDevice(const std::string& device_path);

uint64_t NowMs();

// An exclusive open of the device succeeds: not mounted in any mount
// namespace, not held by a FUSE program or another exclusive user.
bool DeviceFree(const std::string& device_path);
// An executable file of that name in a folder of PATH.
bool HasProgram(const std::string& name);
// Sets or clears the immutable flag of a folder; empty, or why not.
std::string GuardFolder(const std::string& folder, bool on);

// Writes `text` to `path` whole or not at all: a new file beside it is
// written, flushed to the disk and closed, each step checked, then renamed
// over `path` and the folder flushed. Empty, or why it failed; on a failure
// the old file is left as it was.
std::string WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode);

// The disk a device is part of ("sdb" for "sdb1", "loop3" for "loop3p1"); the
// device itself when it is a whole disk.
std::string DiskOf(const std::string& name);
// What of the box itself lives on `disk`: a mounted filesystem (mounts under
// `own_root` left out: the daemon's own), swap, an fstab entry (its text in
// `fstab`). Empty when nothing does.
std::string BoxUseOf(const std::string& disk, const std::string& own_root, const std::string& fstab);

// A program started with `input` on its standard input; its output (standard
// output and error) comes on `output_fd`, non-blocking, until it ends.
struct Child {
  pid_t pid = -1;
  int output_fd = -1;
};

// Everything the daemon asks of the box, in one place: the daemon runs on
// SystemHost; its tests put a scripted box in its place (a full disk, a
// program that hangs, a send that fails) without root.
class Host {
 public:
  virtual ~Host() = default;
  virtual uint64_t NowMs() = 0;
  virtual std::string WriteFile(const std::string& path, const std::string& text, mode_t mode) = 0;
  virtual std::string ReadFile(const std::string& path) = 0;
  // -1 with errno set when it could not be started.
  virtual Child Spawn(const std::vector<std::string>& argv, const std::string& input) = 0;
  // waitpid without waiting: the pid when it ended (status set), 0 while it runs.
  virtual pid_t Reap(pid_t pid, int& status) = 0;
  virtual void Kill(pid_t pid) = 0;
  // 0, or the errno of sendto.
  virtual int Send(int sock, const void* data, size_t size, const sockaddr_in& to) = 0;

  virtual std::vector<BlockDevice> Sticks(bool usb, const std::vector<std::string>& loop_dirs) = 0;
  virtual Filesystem Probe(const std::string& device_path, std::string& why) = 0;
  virtual std::vector<std::string> MountPointsOf(dev_t devno) = 0;
  virtual std::string BoxUseOf(const std::string& disk, const std::string& own_root) = 0;
  // 0, or the errno of mount (nosuid, nodev, noexec; read-only when asked)
  // / umount2 (never lazy). The kernel loads the filesystem's module itself.
  virtual int Mount(const std::string& device, const std::string& folder, const std::string& type,
                    const std::string& options, bool read_only) = 0;
  virtual int Unmount(const std::string& folder) = 0;
  virtual void Sync(const std::string& folder) = 0;
  virtual bool IsMountPoint(const std::string& path) = 0;
  virtual std::vector<std::string> MountPointsUnder(const std::string& folder) = 0;
  virtual std::vector<std::string> Users(const std::string& folder) = 0;
  // Processes that hold the device node, as "comm (pid N)".
  virtual std::vector<std::string> Holders(const std::string& device_path) = 0;
  // No one uses the device anywhere: the kernel refuses an exclusive open of
  // it while it is mounted in any mount namespace or held by a FUSE program.
  virtual bool DeviceFree(const std::string& device_path) = 0;
  // An executable of that name on PATH.
  virtual bool HasProgram(const std::string& name) = 0;
  // What is mounted on the folder takes no writes.
  virtual bool ReadOnly(const std::string& folder) = 0;
  // At most `size` bytes from the start of a file; empty when it cannot be read.
  virtual std::string ReadHead(const std::string& path, size_t size) = 0;
  // An empty mount folder made immutable (on) so that nothing, root
  // included, writes into it while no stick is mounted there; off before it
  // is removed. Empty, or why not.
  virtual std::string Guard(const std::string& folder, bool on) = 0;
};

// The real box.
Host& SystemHost();

}  // namespace router
