// The router's side on a Linux box: answers the agents' requests on the
// configured interfaces, and turns each stick plugged into the box into a
// listed Samba share (checked, mounted under mount_root) until it is removed
// by request or pulled out. One thread, one poll loop.
#pragma once
#include <sys/types.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "protocol/router_info.h"
#include "rules.h"
#include "system.h"

namespace router {

class Daemon {
 public:
  explicit Daemon(Config config);
  // Sets up everything the service needs; the reason when it cannot, and the
  // daemon must not run.
  std::string Start();
  // Runs until SIGTERM or SIGINT, then stops sharing and unmounts. The exit code.
  int Run();

 private:
  enum class State { Checking, Shared, Ejected, Refused };
  struct Stick {
    BlockDevice device;
    Filesystem fs;
    std::string key;  // the filesystem UUID, or the device when it has none
    State state = State::Refused;
    pid_t fsck = -1;
    uint64_t fsck_deadline = 0;
    int slot = -1;
    std::string share, folder;
  };
  struct Interface {
    std::string address;
    int sock = -1;
  };

  void Log(const std::string& line) const;
  std::string Describe(const Stick& stick) const;
  void Scan();
  void OnUevent();
  void Plugged(const BlockDevice& device);
  void Checked(Stick& stick, int code, const std::string& why);
  void MountAndShare(Stick& stick);
  void Pulled(Stick& stick);
  void Removal(int slot, const std::string& from);
  void StopAll();
  // Syncs and unmounts (never lazily); `device` (if given) is waited for until
  // no process holds it. A patient unmount gives a busy mount two seconds.
  bool Unmount(const std::string& folder, const std::string& device, std::string& why, bool patient = true);
  void UpdateSamba();
  std::string SambaControl(const std::vector<std::string>& args) const;
  void OnDatagram(Interface& iface);
  RouterInfo Record(const Interface& iface) const;
  void Tick();
  int TimeoutMs() const;

  Config config_;
  std::vector<Interface> interfaces_;
  int uevent_ = -1;
  std::map<std::string, Stick> sticks_;  // by device name
  std::set<std::string> removed_;        // devices a remove event took, until they come again
  std::set<std::string> stale_mounts_;   // folders of pulled sticks that are still busy
  std::set<std::string> shared_names_;   // what the Samba include shares now
  std::set<uint32_t> known_senders_;
  std::set<uint32_t> held_back_;
  SlotTable slots_;
  std::array<char, 27> flags_{};
  ReplyBudget budget_;
  std::string include_path_;
};

}  // namespace router
