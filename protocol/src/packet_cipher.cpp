#include "protocol/packet_cipher.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/settings.h"
#include "protocol/aes.h"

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

BlockCipher& Cipher() {
  static BlockCipher cipher;
  return cipher;
}

bool RunCipher(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  if (Cipher()) return Cipher()(encrypt, key, in, out, size);
  return encrypt ? platform::Aes256EcbEncrypt(key, in, out, size) : platform::Aes256EcbDecrypt(key, in, out, size);
}

}  // namespace

void SetBlockCipher(BlockCipher cipher) { Cipher() = std::move(cipher); }

void SetPacketClock(PacketClock clock) { Clock() = std::move(clock); }

bool EncryptPacket() {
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
  if (RunCipher(true, key, interleaved, cipher_buf, kDatagramSize)) return true;
  std::memset(cipher_buf, 0, kDatagramSize);
  return false;
}

bool DecryptPacket() {
  uint8_t key[32];
  KeyBytes(key);
  uint8_t interleaved[kDatagramSize];
  if (!RunCipher(false, key, cipher_buf, interleaved, kDatagramSize)) {
    std::memset(plain_buf, 0, kMessageSize);
    return false;
  }
  for (size_t i = 0; i < kMessageSize; ++i) plain_buf[i] = interleaved[2 * i + 1];
  return true;
}
