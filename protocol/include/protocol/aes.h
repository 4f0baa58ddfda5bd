// AES-256 for the discovery datagrams, from the system's own provider.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// AES-256 in ECB mode over whole 16-byte blocks; size is a multiple of 16.
// BCrypt on Windows, libcrypto natively. False when the cipher failed; out is
// then all zero, never a half-done block or the input unchanged.
bool Aes256EcbEncrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size);
bool Aes256EcbDecrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size);

}  // namespace platform
