// Pairing as the daemon runs it: the state file in state_dir, the Samba
// account of each paired PC, the paired datagrams, and the root-only control
// socket through which `shelvar-router pair|pcs|unpair` reach the daemon.
// The daemon calls in at a few points and keeps its own loop.
#pragma once
#include <poll.h>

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
  PairingDesk(const Config& config, LogFn log);
  ~PairingDesk();

  // Loads the pairings (a box without them gets its identity now) and opens
  // the control socket; the reason when it cannot.
  std::string Start();

  // The accounts that may open the shares: one per paired PC.
  std::vector<std::string> Accounts() const;

  // A paired-protocol datagram (anything but 4096 bytes) from sender: the
  // answer to send back to it, empty for none. `changed` is set when the
  // accounts changed (the Samba include must be written again).
  std::vector<uint8_t> OnDatagram(const uint8_t* data, size_t size, uint32_t sender, const RouterInfo& base,
                                  const std::function<void(int slot)>& remove, bool& changed);

  // The control socket and its open connections, for the daemon's poll.
  void AddPollFds(std::vector<pollfd>& fds) const;
  // After the poll: serves the fds it added. `changed` as above.
  void OnPoll(const std::vector<pollfd>& fds, bool& changed);

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string waiting_code;  // a pair command waits for its code's outcome
  };
  bool Save(const PairingState& state, std::string& why);
  bool AddAccount(const std::string& account, const std::string& password, std::string& why);
  void RemoveAccount(const std::string& account);
  void Serve(Client& client);
  void Command(Client& client, const std::string& line);
  void Notify();
  void Send(Client& client, const std::string& line);

  const Config& config_;
  LogFn log_;
  std::string state_path_, socket_path_;
  std::unique_ptr<Pairing> pairing_;
  int listener_ = -1;
  std::vector<Client> clients_;
};

// The client side, for the command line: pair [LABEL], pcs or unpair NAME,
// its answers printed as they come (a pair command's second line comes when
// a PC used the code, or the code expired). The exit code.
int RunControlCommand(const Config& config, const std::vector<std::string>& command);

}  // namespace router
