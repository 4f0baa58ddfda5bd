// The router's side on a Linux box: answers the agents' requests on the
// configured interfaces, and turns each stick plugged into the box into a
// listed Samba share (checked, mounted under mount_root) until it is removed
// by request or pulled out. One thread, one poll loop that never waits on
// anything but poll itself: checks, mount helpers and smbcontrol run as
// children whose end the loop hears, unmount retries and the wait for a
// device to be let go are timers. Everything it asks of the box goes through
// a Host. One class whose methods live in the room of what they do: loop/,
// sticks/, answers/ and samba/ (see daemon_parts.h).
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "pairing_desk.h"
#include "protocol/router_info.h"
#include "rules.h"
#include "sticks/filesystems.h"
#include "system.h"

namespace router {

class Daemon {
 public:
  explicit Daemon(Config config, Host& host = SystemHost());
  // Sets up everything the service needs; the reason when it cannot, and the
  // daemon must not run.
  std::string Start();
  // Runs until SIGTERM or SIGINT, then stops sharing and unmounts. The exit code.
  int Run();

  // The steps of the loop, driven one by one by the tests on a scripted Host.
  // Where log lines go (standard error unless set).
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // An interface whose datagrams come (and replies go) on `sock`.
  // `mask` is its subnet's: paired replies go to senders on it alone (0: not
  // known, any sender).
  void AddInterface(int sock, const std::string& address, int index, uint32_t mask = 0);
  // A sound request (sent to the group, on this interface) from `sender`.
  void Request(size_t iface, uint32_t sender, bool removal, int slot);
  // Looks at the devices again, as after a device event.
  void Scan();
  // Children that ended, timers that fell due, replies whose time came.
  void Tick();
  // How long the loop may sleep in poll: -1 when nothing is due.
  int TimeoutMs() const;
  // A paired-protocol datagram (sent to the group, on this interface).
  void Paired(size_t iface, const uint8_t* data, size_t size, const sockaddr_in& from);
  // Loads the pairings and opens the control socket; Start calls it.
  std::string StartPairing();
  // A pairing code, as `shelvar-router pair` asks for one.
  std::string NewPairingCode(const std::string& label);
  // The record as a reply on this interface carries it now.
  RouterInfo Record(size_t iface) const;
  // Each stick as a line of the control socket's `status` (status/report.h).
  std::vector<std::string> StickLines() const;
  // Stops sharing every stick and unmounts what it can.
  void StopAll();
  // The box's identity and change counter for the change hints, from
  // state_dir (made there the first time); Start calls it. Until then no
  // hint is sent.
  std::string LoadHintState();

 private:
  enum class State {
    Naming,     // reading the box's own Samba shares
    Waiting,    // another stick of its disk is being checked
    Checking,   // fsck runs
    Mounting,   // its FUSE program runs
    Shared,     // mounted, shared and listed
    Ejecting,   // a removal: no longer shared, the unmount is tried
    Releasing,  // unmounted; listed until no process holds the device
    Ejected,    // removed: it may be pulled out
    Refused,
  };
  struct Stick {
    BlockDevice device;
    Filesystem fs;
    std::string key;  // the filesystem UUID, or the device when it has none
    uint64_t id = 0;  // tells a stick from one plugged later into the same port
    State state = State::Refused;
    pid_t job = -1;   // its check or mount helper
    int slot = -1;    // listed in this slot while >= 0
    std::string share, folder;
    std::string asked_by;    // who asked for its removal
    uint64_t due_ms = 0;     // the next unmount try, or the next look for holders
    uint64_t grace_end_ms = 0;  // holders after this are named in the log
    int tries = 0;
    bool told_held = false;  // the log already said who holds it
    bool synced = false;     // its removal's sync has ended
    bool mounted_elsewhere = false;  // looked at again until it is free
    Served served;     // who serves it once mounted, and whether PCs may write
    std::string note;  // why it is not shared, as the log said it
  };
  struct Interface {
    std::string address;
    int sock = -1;
    int index = 0;           // the kernel's interface index
    uint32_t mask = 0;       // its subnet's netmask
    bool wanted = false;     // a reply is owed
    uint64_t sent_ms = 0;    // when the last one went out
    bool ever_sent = false;
    int hints_left = 0;        // change hints still to send
    uint64_t hint_sent_ms = 0;  // 0 before the first
  };
  struct Job {
    std::string program;
    int fd = -1;
    std::string output;
    uint64_t deadline = 0;
    int timeout_ms = 0;
    bool killed = false;
    std::function<void(int code, const std::string& output, const std::string& why)> done;
  };

  // The loop (loop/daemon.cpp, loop/jobs.cpp).
  void Log(const std::string& line) const;
  // The child's pid, or -1 when it could not start (`done` has been called).
  pid_t RunJob(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
              std::function<void(int, const std::string&, const std::string&)> done);
  void PumpJobs(uint64_t now);

  // A stick's life (sticks/): it comes (arrival.cpp), is checked (check.cpp),
  // mounted and shared (mount.cpp), and ends (removal.cpp); the record of the
  // daemon's own mounts (own_mounts.cpp).
  std::string Describe(const Stick& stick) const;
  static const char* StateWord(State state);
  // Logs head + why and keeps why for `status`.
  void NotShared(Stick& stick, const std::string& head, const std::string& why);
  Stick* Find(const std::string& name, uint64_t id);
  void OnUevent();
  void Plugged(const BlockDevice& device);
  void Named(Stick& stick);
  void StartCheck(Stick& stick);
  void StartWaitingOn(const std::string& disk);
  void Checked(Stick& stick, const CheckVerdict& verdict);
  void MountAndShare(Stick& stick);
  void Mounted(Stick& stick, const std::string& why);
  void Pulled(Stick& stick);
  void Removal(int slot, const std::string& from);
  // What a removal just asked of a slot came to, as its paired PC hears it.
  RemovalResult RemovalOutcomeOf(int slot);
  // A line about a sender: through the shared log budget, its drops in the summary.
  void LogAboutSender(const std::string& line);
  void TryEject(Stick& stick, uint64_t now);
  void TryRelease(Stick& stick, uint64_t now);
  void TryStaleMounts(uint64_t now);
  // Mount folders the daemon made, kept in state_dir so that a later run
  // unmounts its own leftovers and nothing else.
  bool Remember(const std::string& folder, bool made);
  // An empty mount folder of ours goes: its guard off, removed, forgotten.
  void DropFolder(const std::string& folder);
  void UnmountLeftovers();
  // Sticks left alone while in use elsewhere are looked at again when the
  // mount table changes, and on a timer while one is held where it cannot
  // be seen (another mount namespace).
  void MountsChanged();
  void LookAgainElsewhere(uint64_t now);

  // The answers (answers/): datagrams and their budgets (datagrams.cpp), what
  // a reply lists (record.cpp), the change hints (hints.cpp).
  void OnDatagrams(Interface& iface);
  void SendDue(Interface& iface, uint64_t now);
  void Summarize(uint64_t now);
  // The slot and its pulled flag change only here.
  bool List(Stick& stick);
  void Unlist(Stick& stick, bool safely);
  // The change hint: the list changed, so each interface tells it a few times.
  uint64_t BoxIdentity();
  std::string KeepCounter(uint64_t value);
  void Changed();
  void SendHint(Interface& iface, uint64_t now);

  // Samba (samba/).
  // Writes the Samba include for the sticks shared now and has smbd reload
  // it; false (logged) when the include could not be written.
  bool Publish(bool reload = true);
  void ReloadSamba();
  // After the paired PCs changed: their accounts may open the shares, and the
  // package's purge knows them.
  void AccountsChanged();
  void ListAccounts();

  // The loop's.
  Config config_;
  Host& host_;
  std::function<void(const std::string&)> log_;
  std::vector<Interface> interfaces_;
  int uevent_ = -1;
  int mountinfo_ = -1;  // polled for changes of the mount table
  std::map<pid_t, Job> jobs_;
  // The sticks'.
  uint64_t next_id_ = 1;
  std::map<std::string, Stick> sticks_;  // by device name
  std::set<std::string> removed_;        // devices a remove event took, until they come again
  std::map<std::string, uint64_t> stale_mounts_;  // busy folders of sticks gone, and the next try
  std::set<std::string> own_mounts_;     // what mounts_path_ holds
  std::string mounts_path_;
  uint64_t elsewhere_due_ = 0;           // the next look at sticks in use elsewhere; 0: none
  // Samba's.
  std::string include_path_;
  std::set<std::string> published_;      // what the Samba include shares now
  std::set<std::string> to_close_;       // shares smbd must still close
  std::set<std::string> admin_shares_;   // the box's own shares, by what testparm said last
  bool samba_busy_ = false, samba_again_ = false;
  // The answers'.
  std::set<uint32_t> known_senders_;
  SlotTable slots_;
  std::array<char, 27> flags_{};
  ReplyBudget budget_;
  SharedBudget log_budget_{1, 20};      // lines about senders, all senders together
  SharedBudget removal_budget_{2, 4};   // removals acted on, all senders together
  SharedBudget paired_replies_{50, 100};  // replies of the paired protocol, all PCs together
  uint64_t held_back_ = 0;              // requests over a sender's budget
  uint64_t summary_due_ = 0;
  uint64_t box_id_ = 0;         // 0 until Start: no hints
  uint64_t hint_counter_ = 0, hint_reserved_ = 0;
  // The paired PCs: their datagrams, codes and Samba accounts.
  PairingDesk desk_;
};

}  // namespace router
