// The one thing each AES backend supplies: AES-256-ECB over whole blocks by
// the system's provider (BCrypt on Windows, libcrypto natively). The public
// wrappers in aes.cpp hold what both share.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::aes {

// False when the provider failed; out may then hold anything.
bool EcbBlocks(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size);

}  // namespace platform::aes
