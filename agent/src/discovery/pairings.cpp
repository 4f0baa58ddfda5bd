/*
 * Turns a pairing into a versioned byte entry and back, and packs a list of sealed entries into
 * one value where each entry is preceded by its 2-byte big-endian length. FormatEntry and
 * ParseEntry are inverses: fixed fields in one order, then the name's length and the name.
 * JoinSealed and SplitSealed frame and unframe the sealed entries. IdText renders an id as hex.
 */
#include "discovery/pairings.h"

#include <cstring>

namespace pairing {

namespace {

constexpr uint8_t kEntryVersion = 1;
// Version, two ids, key, address and name length: 70 bytes, so an entry with a 5-byte name is 75.
constexpr size_t kFixedSize = 1 + 16 + 16 + 32 + 4 + 1;

}  // namespace

std::string FormatEntry(const Pairing& p) {
  std::string out;
  out += static_cast<char>(kEntryVersion);
  out.append(reinterpret_cast<const char*>(p.box_id.data()), p.box_id.size());
  out.append(reinterpret_cast<const char*>(p.pc_id.data()), p.pc_id.size());
  out.append(reinterpret_cast<const char*>(p.pc_key.data()), p.pc_key.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((p.address >> shift) & 0xFF);
  // Cut to one short of kRouterNameSize, the same bound ParseEntry enforces.
  const std::string name = p.box_name.substr(0, discovery::paired::kRouterNameSize - 1);
  out += static_cast<char>(name.size());
  out += name;
  return out;
}

bool ParseEntry(const std::string& bytes, Pairing& out, std::string& why) {
  if (bytes.size() < kFixedSize) {
    why = "too short";
    return false;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (b[0] != kEntryVersion) {
    why = "version " + std::to_string(b[0]);
    return false;
  }
  // The name's length is the fixed part's last byte; the size must then be exactly the fixed part
  // plus that length.
  const size_t name_size = b[kFixedSize - 1];
  if (name_size >= discovery::paired::kRouterNameSize || bytes.size() != kFixedSize + name_size) {
    why = "its name does not fit";
    return false;
  }
  const std::string name = bytes.substr(kFixedSize);
  if (name.find('\0') != std::string::npos) {
    why = "a zero byte in its name";
    return false;
  }
  Pairing p;
  size_t at = 1;
  std::memcpy(p.box_id.data(), b + at, p.box_id.size());
  at += p.box_id.size();
  std::memcpy(p.pc_id.data(), b + at, p.pc_id.size());
  at += p.pc_id.size();
  std::memcpy(p.pc_key.data(), b + at, p.pc_key.size());
  at += p.pc_key.size();
  // Big-endian: bytes C0 A8 01 02 give 0xC0A80102.
  for (int i = 0; i < 4; ++i) p.address = (p.address << 8) | b[at + i];
  p.box_name = name;
  // Derived before out is assigned, so a failure here still leaves out untouched.
  if (!discovery::paired::DerivePcKeys(p.pc_key.data(), p.keys)) {
    why = "its keys cannot be derived";
    return false;
  }
  out = std::move(p);
  return true;
}

std::string JoinSealed(const std::vector<std::string>& sealed) {
  std::string out;
  for (const std::string& entry : sealed) {
    // A 2-byte length holds at most 65535, so a larger entry is dropped rather than framed.
    if (entry.size() > 0xFFFF) continue;  // DPAPI makes a few hundred bytes of an entry
    out += static_cast<char>(entry.size() >> 8);
    out += static_cast<char>(entry.size() & 0xFF);
    out += entry;
  }
  return out;
}

bool SplitSealed(const std::string& value, std::vector<std::string>& sealed, std::string& why) {
  std::vector<std::string> entries;
  for (size_t at = 0; at < value.size();) {
    if (value.size() - at < 2) {
      why = "a length cut off at byte " + std::to_string(at);
      return false;
    }
    // Bytes 01 2C give 300.
    const size_t size = (static_cast<uint8_t>(value[at]) << 8) | static_cast<uint8_t>(value[at + 1]);
    at += 2;
    if (size == 0 || size > value.size() - at) {
      why = "an entry of " + std::to_string(size) + " bytes at byte " + std::to_string(at - 2);
      return false;
    }
    entries.push_back(value.substr(at, size));
    at += size;
  }
  // Sealed is replaced only when every frame fits; an empty value gives an empty list.
  sealed = std::move(entries);
  return true;
}

std::string IdText(const Id& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : id) {
    // High nibble first: 0x3A gives "3a".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace pairing
