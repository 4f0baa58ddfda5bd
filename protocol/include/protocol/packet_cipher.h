// Sealing of the discovery datagrams: a 2048-byte message, each byte preceded
// by a random filler byte, encrypted as 4096 bytes of AES-256-ECB under the
// packet key. There is no integrity check: any 4096 bytes open into some
// message, and the caller decides by the message's prefix what it holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

constexpr size_t kMessageSize = 2048;
constexpr size_t kDatagramSize = 4096;

// The message in clear: input of EncryptPacket, output of DecryptPacket.
extern uint8_t plain_buf[kMessageSize];
// The datagram as it travels: output of EncryptPacket, input of DecryptPacket.
extern uint8_t cipher_buf[kDatagramSize];

// plain_buf -> cipher_buf, under Settings().packet_key. False when the cipher
// failed: cipher_buf is then all zero and must not be sent.
bool EncryptPacket();
// cipher_buf -> plain_buf, under Settings().packet_key. False when the cipher
// failed: plain_buf is then all zero, which is no message.
bool DecryptPacket();

// The calendar time in whole seconds that seeds the filler: std::time unless a
// test installs another source; an empty function restores std::time. Kept
// apart from the platform seam so that programs without one (the router
// emulator, the fuzz target, the benchmark) can seal datagrams.
using PacketClock = std::function<int64_t()>;
void SetPacketClock(PacketClock clock);

// The block cipher under the sealing: the platform's AES-256-ECB unless a test
// installs another (one that fails, say); an empty function restores it.
using BlockCipher =
    std::function<bool(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size)>;
void SetBlockCipher(BlockCipher cipher);
