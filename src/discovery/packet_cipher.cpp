#include "discovery/packet_cipher.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "settings/settings.h"
#include "platform/platform.h"

uint8_t plain_buf[kMessageSize];
uint8_t cipher_buf[kDatagramSize];

namespace {

PacketClock& Clock() {
  static PacketClock clock;
  return clock;
}

// The key is the setting's 32 character codes as they stand: the router uses
// the same bytes, so no hashing or other derivation may come in between.
void KeyBytes(uint8_t key[32]) {
  const std::string& text = Settings().packet_key;
  std::memset(key, 0, 32);
  std::memcpy(key, text.data(), text.size() < 32 ? text.size() : 32);
}

}  // namespace

void SetPacketClock(PacketClock clock) { Clock() = std::move(clock); }

void EncryptPacket() {
  uint8_t key[32];
  KeyBytes(key);
  const int64_t now = Clock() ? Clock()() : static_cast<int64_t>(std::time(nullptr));
  // Seeded on every call: datagrams sealed within one second share their
  // filler, so the request sent on each adapter of a cycle is byte-identical.
  std::srand(static_cast<unsigned>(now));
  uint8_t interleaved[kDatagramSize];
  for (size_t i = 0; i < kMessageSize; ++i) {
    interleaved[2 * i + 1] = plain_buf[i];
    interleaved[2 * i] = static_cast<uint8_t>(std::rand() & 0xFF);
  }
  platform::Aes256EcbEncrypt(key, interleaved, cipher_buf, kDatagramSize);
}

void DecryptPacket() {
  uint8_t key[32];
  KeyBytes(key);
  uint8_t interleaved[kDatagramSize];
  platform::Aes256EcbDecrypt(key, cipher_buf, interleaved, kDatagramSize);
  for (size_t i = 0; i < kMessageSize; ++i) plain_buf[i] = interleaved[2 * i + 1];
}
