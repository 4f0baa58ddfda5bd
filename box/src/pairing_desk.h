// Pairing as the daemon runs it: the state file in state_dir, the Samba
// account of each paired PC, the paired datagrams, and the root-only control
// socket through which `shelvar-router pair|pcs|unpair` reach the daemon.
// The daemon calls in at a few points and keeps its own loop.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "pairing.h"

namespace router {

// Where the control socket of a configuration is.
std::string ControlSocketPath(const Config& config);

class PairingDesk {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // What the desk asks of the daemon: a log line; a program run as a child
  // of the daemon's loop, `done` called when it ended (exit code or -1 with
  // why); a word that the accounts that may open the shares changed (the
  // Samba include must be written again).
  using JobDone = std::function<void(int code, const std::string& output, const std::string& why)>;
  struct Hooks {
    LogFn log;
    std::function<void(const std::vector<std::string>& argv, const std::string& input, int timeout_ms, JobDone done)>
        run;
    std::function<void()> accounts_changed;
    // The sticks as `status` lines.
    std::function<std::vector<std::string>()> sticks;
  };
  PairingDesk(const Config& config, Hooks hooks);
  ~PairingDesk();

  // Loads the pairings (a box without them gets its identity now) and opens
  // the control socket; the reason when it cannot.
  std::string Start();

  // The accounts that may open the shares: one per paired PC.
  std::vector<std::string> Accounts() const;

  // A paired-protocol datagram (anything but 4096 bytes) from sender. Its
  // answer, if any, goes to `answer`: a pair request's only once the PC's
  // account is made, so the loop never waits for smbpasswd.
  void OnDatagram(const uint8_t* data, size_t size, uint32_t sender, const RouterInfo& base,
                  const std::function<void(int slot)>& remove, const Pairing::Answer& answer);

  // A new code, as `pair` asks for one; empty when none could be made.
  std::string NewCode(const std::string& label);

  // The control socket and its open connections, for the daemon's poll.
  void AddPollFds(std::vector<pollfd>& fds) const;
  // After the poll: serves the fds it added.
  void OnPoll(const std::vector<pollfd>& fds);

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string waiting_code;  // a pair command waits for its code's outcome
  };
  bool Save(const PairingState& state, std::string& why);
  void AddAccount(const std::string& account, const std::string& password, Pairing::Actions::AccountDone done);
  void RemoveAccount(const std::string& account);
  void EndSessions(const std::string& account, const std::string& smbstatus_output);
  void CheckAccounts();
  void Serve(Client& client);
  void Command(Client& client, const std::string& line);
  void Notify();
  void Send(Client& client, const std::string& line);

  const Config& config_;
  Hooks hooks_;
  std::vector<std::string> accounts_;  // as the daemon was last told
  std::string state_path_, socket_path_;
  std::unique_ptr<Pairing> pairing_;
  int listener_ = -1;
  ino_t bound_inode_ = 0;  // the socket file it made, removed only if still there
  dev_t bound_device_ = 0;
  std::vector<Client> clients_;
};

// A connection to the running daemon's control socket; -1 (said on standard
// error) when it does not answer.
int ConnectControl(const Config& config);

// The client side, for the command line: pair [LABEL], pcs or unpair NAME,
// its answers printed as they come (a pair command's second line comes when
// a PC used the code, or the code expired). The exit code.
int RunControlCommand(const Config& config, const std::vector<std::string>& command);

}  // namespace router
