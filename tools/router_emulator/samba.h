// The router's file server: a private smbd whose shares are the "USB sticks",
// the subfolders of one directory. Plugging in a stick is making a folder,
// pulling it out is removing the folder; the emulator's share list follows.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace emulator {

class Samba {
 public:
  ~Samba();
  // Writes the configuration into a private folder, gives `user` the
  // password and starts smbd on `address` only. Empty on success, else why.
  std::string Start(const std::string& sticks_dir, const std::string& address, const std::string& user,
                    const std::string& password);
  // Shares exactly these sticks; connections to a stick that is no longer
  // shared are closed before this returns. Empty on success, else why.
  std::string ShareOnly(const std::set<std::string>& names);
  void Stop();

 private:
  std::string WriteConfig(const std::set<std::string>& names) const;
  std::string Control(const std::vector<std::string>& args) const;

  std::string sticks_dir_, state_dir_, conf_, address_, account_, user_;
  std::set<std::string> shared_;
  pid_t smbd_ = -1;
};

// Keeps the router's slots in step with the stick folders.
class Sticks {
 public:
  Sticks(std::string dir, Samba& samba) : dir_(std::move(dir)), samba_(samba) {}
  // Router commands ("list S NAME", "unlist S") and log lines go out here.
  std::function<void(const std::string&)> command, log;
  // The slots the router lists now, to find a free one.
  std::function<bool(int slot)> slot_listed;

  // Looks at the folder: new sticks get the lowest free slot, pulled ones go.
  void Sync();
  // A removal request: the stick is no longer shared, then no longer listed,
  // until it is pulled out and plugged in again.
  void Eject(int slot);

 private:
  std::vector<std::string> Scan();
  void Share();

  std::string dir_;
  Samba& samba_;
  std::map<int, std::string> slots_;
  std::set<std::string> ejected_, refused_;
};

}  // namespace emulator
