// The box's side of pairing: the pending one-time codes, the paired PCs with
// their keys and Samba accounts, and the answers to pairing and paired
// datagrams. No system calls here: the daemon hands in the time and does what
// the actions ask (accounts, the state file, the log), so every rule can be
// tested on its own. A PC's name and everything in a datagram is hostile.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/paired_wire.h"
#include "protocol/router_info.h"

namespace router {

using Id = std::array<uint8_t, discovery::paired::kIdSize>;

struct PairedPc {
  Id id{};
  std::array<uint8_t, 32> key{};
  std::string name;      // the PC's computer name, as it came
  std::string label;     // the name the box's admin gave with pair --name
  std::string account;   // its own Samba user
  std::string password;  // and that user's password
  int64_t last_heard = 0;  // Unix seconds; 0 for never since pairing
};

struct PairingState {
  Id box_id{};
  std::vector<PairedPc> pcs;
};

// The state file: one "box" line, then one "pc" line per PC; every text in
// hex, so no name from a PC can start a line or a field of its own.
std::string FormatPairingState(const PairingState& state);
// False, with the line and what is wrong in why, for anything malformed; out
// is then unchanged.
bool ParsePairingState(const std::string& text, PairingState& out, std::string& why);
// The identity a box kept in state_dir/box-id (16 hex digits) before its
// pairings held one; nothing when text holds none.
std::optional<uint64_t> KeptBoxId(const std::string& text);

// Texts from outside as they go into the state file and over the control
// socket: lower-case hex, "-" for the empty text. TextFromHex refuses
// anything else, a zero byte or more than `max` bytes.
std::string TextToHex(const std::string& text);
bool TextFromHex(const std::string& hex, size_t max, std::string& out);

// The Samba user of a PC: "shv-" and the first six bytes of its id in hex.
std::string AccountFor(const Id& pc_id);

constexpr int64_t kCodeLifetimeMs = 10 * 60 * 1000;
constexpr int kPairingAttemptsPerMinute = 5;
// How long an unpaired PC's key is kept to tell it so.
constexpr int64_t kFarewellMs = 60 * 1000;

class Pairing {
 public:
  struct Actions {
    // Makes (or resets) the Samba account and calls `done` when it is made,
    // or with why it could not be; now or later, as the programs end.
    using AccountDone = std::function<void(bool ok, const std::string& why)>;
    std::function<void(const std::string& account, const std::string& password, AccountDone done)> add_account;
    // Removes the account and ends its open sessions.
    std::function<void(const std::string& account)> remove_account;
    std::function<bool(const PairingState& state, std::string& why)> save;
    std::function<void(const std::string& line)> log;
  };

  Pairing(PairingState state, Actions actions) : state_(std::move(state)), actions_(std::move(actions)) {}

  // A new code, usable once within kCodeLifetimeMs; its canonical form, empty
  // when the generator failed.
  std::string NewCode(const std::string& label, int64_t now_ms);
  enum class CodeState { Pending, Used, Expired };
  // What became of a code; for Used, the name of the PC that used it.
  CodeState StateOf(const std::string& code, int64_t now_ms, std::string& pc_name);
  // Forgets a code the waiting command no longer asks about.
  void Forget(const std::string& code);

  // A pair request from sender. Its answer goes to `answer` once the PC's
  // account is made (or could not be): perhaps later, and never for a
  // request that gets none.
  using Answer = std::function<void(const std::vector<uint8_t>& sealed)>;
  void OnPairRequest(const uint8_t* data, size_t size, uint32_t sender, const std::string& router_name,
                     int64_t now_ms, int64_t now_unix, Answer answer);

  // The answer to a paired request: `base` is the record every PC gets, with
  // this PC's credentials put in. A fresh removal calls `remove` with its slot
  // before the answer is sealed; a fresh unpair request (the user forgot the
  // box on the PC) unpairs the PC, and the answer is its farewell. Empty for none.
  std::vector<uint8_t> OnRequest(const uint8_t* data, size_t size, uint32_t sender, const RouterInfo& base,
                                 const std::function<void(int slot)>& remove, int64_t now_ms, int64_t now_unix);

  // Removes the PC whose name or label this is: its account, its key (kept
  // kFarewellMs to say farewell) and its line in the state. False with why
  // when there is none, or more than one.
  bool Unpair(const std::string& name_or_label, int64_t now_ms, std::string& why);

  const PairingState& state() const { return state_; }

 private:
  struct Pending {
    std::string code;
    std::string label;
    discovery::paired::PairingKeys keys;
    int64_t expires_ms = 0;
    bool used = false;
    bool making = false;   // its PC's account is being made: no answer yet
    std::string pc_name;
    std::vector<uint8_t> request, reply;  // the request that used it, and the answer, for a resend
  };
  struct Leaving {
    discovery::paired::PcKeys keys;
    std::string name;
    int64_t until_ms = 0;
  };

  void Log(const std::string& line) const {
    if (actions_.log) actions_.log(line);
  }
  bool AttemptAllowed(uint32_t sender, int64_t now_ms);
  void FinishPairing(const std::string& code, const discovery::paired::PairingKeys& keys,
                     const discovery::paired::PairRequest& request, discovery::paired::PairReply reply, PairedPc pc,
                     const std::string& who, bool ok, std::string why, const Answer& answer);
  void Expire(int64_t now_ms);
  // Unpairs state_.pcs[index]; false with why when the state cannot be saved.
  bool UnpairAt(size_t index, int64_t now_ms, std::string& why);

  PairingState state_;
  Actions actions_;
  std::vector<Pending> pending_;
  std::map<Id, std::array<uint8_t, discovery::paired::kTicketSize>> tickets_;
  std::map<Id, Leaving> leaving_;
  std::map<uint32_t, std::deque<int64_t>> attempts_;
};

}  // namespace router
