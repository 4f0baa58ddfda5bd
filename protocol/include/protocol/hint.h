// The box's change hint: a short datagram of its own kind, sent in the clear to
// the discovery group and port when the list of sticks changes. It carries no
// secret and no list, only which box changed and a counter, so it can be a
// reason to ask but never an answer: a forged or replayed hint can cost an
// agent one early request and nothing more.
//
// Layout (28 bytes, multi-byte fields big-endian):
//   0  4  "SVHN"
//   4  1  version, 1
//   5  3  zero
//   8  8  the box's identity
//   16 4  the box's IPv4 address on the interface it is sent from
//   20 8  the change counter: grows with every change, across restarts too
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace discovery {

constexpr size_t kHintSize = 28;
constexpr uint8_t kHintVersion = 1;

struct Hint {
  uint64_t box_id = 0;
  uint32_t address = 0;  // host order
  uint64_t counter = 0;
};

void BuildHint(uint8_t out[kHintSize], const Hint& hint);
// The hint in a received datagram, or nothing when it is not exactly one.
std::optional<Hint> ParseHint(const uint8_t* data, size_t size);

}  // namespace discovery
