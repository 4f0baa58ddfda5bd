// The mount folders the daemon made, kept in state_dir: a later run unmounts
// its own leftovers and nothing else, and a mount that was busy is tried
// again until it goes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

namespace {

bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

bool Daemon::Remember(const std::string& folder, bool made) {
  std::set<std::string> next = own_mounts_;
  if (made) next.insert(folder);
  else next.erase(folder);
  if (next == own_mounts_) return true;
  std::string text;
  for (const std::string& f : next) text += f + "\n";
  if (const std::string why = host_.WriteFile(mounts_path_, text, 0600); !why.empty()) {
    Log("cannot keep the record of its mounts: " + why);
    return false;
  }
  own_mounts_ = next;
  return true;
}

void Daemon::DropFolder(const std::string& folder) {
  // Already unguarded or gone when this fails: rmdir says which.
  (void)host_.Guard(folder, false);
  (void)rmdir(folder.c_str());  // ours, and empty once unmounted
  Remember(folder, false);
}

void Daemon::UnmountLeftovers() {
  std::vector<std::string> recorded;
  const std::string text = host_.ReadFile(mounts_path_);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string folder = text.substr(start, end - start);
    start = end + 1;
    // Only a folder of ours, whatever the file says.
    if (IsSafePath(folder) && Inside(folder, config_.mount_root)) recorded.push_back(folder);
  }
  own_mounts_.insert(recorded.begin(), recorded.end());
  // Deepest first: a mount inside another goes before it.
  std::sort(recorded.begin(), recorded.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& folder : recorded) {
    if (!host_.IsMountPoint(folder)) {
      DropFolder(folder);
      continue;
    }
    host_.Sync(folder);
    if (const int err = host_.Unmount(folder); err != 0) {
      const auto users = host_.Users(folder);
      Log("a mount left by an earlier run stays until it is free: umount " + folder + ": " + std::strerror(err) +
          (users.empty() ? "" : " (in use by " + Joined(users) + ")"));
      stale_mounts_[folder] = host_.NowMs() + kStaleRetryMs;
      continue;
    }
    DropFolder(folder);
    Log("unmounted " + folder + ", left by an earlier run");
  }
  for (const std::string& point : host_.MountPointsUnder(config_.mount_root))
    if (!own_mounts_.count(point))
      Log("left alone: " + EscapeForLog(point) + " is mounted under mount_root, but not by this daemon");
}

void Daemon::TryStaleMounts(uint64_t now) {
  bool rescan = false;
  for (auto it = stale_mounts_.begin(); it != stale_mounts_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    const std::string folder = it->first;
    if (host_.IsMountPoint(folder) && host_.Unmount(folder) != 0) {
      it->second = now + kStaleRetryMs;
      ++it;
      continue;
    }
    DropFolder(folder);
    Log("unmounted " + folder + " at last");
    it = stale_mounts_.erase(it);
    // The stick it held may be one left alone for that mount: looked at afresh.
    for (auto s = sticks_.begin(); s != sticks_.end();)
      s = s->second.mounted_elsewhere ? sticks_.erase(s) : std::next(s);
    rescan = true;
  }
  if (rescan) Scan();
}

}  // namespace router
