/*
 * Writes and reads the fixed-size hint datagram: four magic bytes, a version byte and three zero
 * bytes, then the box id, address and counter as big-endian integers at offsets 8, 16 and 20.
 * Parsing accepts only an exact-size datagram with matching magic, version and zero padding. It
 * also rejects a zero box id or a zero address.
 */
#include "protocol/hint.h"

#include <cstring>

namespace discovery {
namespace {

constexpr uint8_t kMagic[4] = {'S', 'V', 'H', 'N'};

void PutBig(uint8_t* out, uint64_t value, int bytes) {
  // Fills from the last byte back, so 0x0A000001 over 4 bytes becomes 0A 00 00 01.
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value & 0xFF);
}

uint64_t GetBig(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

void BuildHint(uint8_t out[kHintSize], const Hint& hint) {
  std::memset(out, 0, kHintSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = kHintVersion;
  PutBig(out + 8, hint.box_id, 8);
  PutBig(out + 16, hint.address, 4);
  PutBig(out + 20, hint.counter, 8);
}

std::optional<Hint> ParseHint(const uint8_t* data, size_t size) {
  // A later version may grow the datagram; until then anything else is noise.
  if (data == nullptr || size != kHintSize) return std::nullopt;
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0 || data[4] != kHintVersion) return std::nullopt;
  if (data[5] != 0 || data[6] != 0 || data[7] != 0) return std::nullopt;
  Hint hint;
  hint.box_id = GetBig(data + 8, 8);
  hint.address = static_cast<uint32_t>(GetBig(data + 16, 4));
  hint.counter = GetBig(data + 20, 8);
  if (hint.box_id == 0 || hint.address == 0) return std::nullopt;
  return hint;
}

}  // namespace discovery
