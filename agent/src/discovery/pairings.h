// The boxes this PC is paired with, as the agent keeps them in its key: each
// entry sealed for the user on its own (so one damaged entry costs only its
// pairing), the sealed entries framed by their lengths in one binary value.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/paired_wire.h"

namespace pairing {

using Id = std::array<uint8_t, discovery::paired::kIdSize>;

struct Pairing {
  Id box_id{};
  Id pc_id{};
  std::array<uint8_t, 32> pc_key{};
  std::string box_name;  // the box's router_name when it paired
  uint32_t address = 0;  // the box's address as its last proof came, host order

  // Kept for this run only.
  discovery::paired::PcKeys keys{};
  // The request of the current receive cycle, which its reply must answer.
  std::optional<discovery::paired::Request> sent;
  // The ticket of the box's last reply: a removal carries it.
  std::optional<std::array<uint8_t, discovery::paired::kTicketSize>> ticket;
};

// A paired box's reply that opened for the request just sent.
struct Proof {
  Id box_id{};       // of the box it proves: the list may change within one cycle
  uint32_t from = 0;
  discovery::paired::Reply reply{};
};

// One entry in clear, as it is sealed: version 1, box id, PC id, PC key, the
// address (4 bytes, big-endian), the name's length (1 byte) and the name.
std::string FormatEntry(const Pairing& p);
// False, with why, for anything else; out then is unchanged. The keys are
// derived from the PC key.
bool ParseEntry(const std::string& bytes, Pairing& out, std::string& why);

// The registry value: each sealed entry with its length (2 bytes, big-endian).
std::string JoinSealed(const std::vector<std::string>& sealed);
// False, with why, when the framing does not add up; nothing is taken then.
bool SplitSealed(const std::string& value, std::vector<std::string>& sealed, std::string& why);

std::string IdText(const Id& id);  // lower-case hex, for the trace

}  // namespace pairing
