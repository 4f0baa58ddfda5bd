// The symmetric primitives of the paired protocol, from the system's own
// provider (BCrypt on Windows, libcrypto natively): AES-256-GCM, HMAC-SHA256,
// random bytes, and HKDF built on the HMAC. Nothing here needs key agreement,
// which Wine's BCrypt does not run.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kSha256Size = 32;

// From the system's cryptographic generator. False when it failed; out is then
// all zero and must not be used.
bool RandomBytes(uint8_t* out, size_t size);

bool HmacSha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, uint8_t out[kSha256Size]);

// RFC 5869 with SHA-256; at most 255 * 32 bytes of output.
bool HkdfSha256(const uint8_t* salt, size_t salt_size, const uint8_t* ikm, size_t ikm_size, const uint8_t* info,
                size_t info_size, uint8_t* out, size_t out_size);

// plain (size bytes, at least 1) -> out (size bytes) and the tag; aad is
// authenticated, not sealed.
bool Aes256GcmSeal(const uint8_t key[kKeySize], const uint8_t nonce[kGcmNonceSize], const uint8_t* aad,
                   size_t aad_size, const uint8_t* plain, size_t size, uint8_t* out, uint8_t tag[kGcmTagSize]);
// False when the tag does not match or the provider failed: out is then all
// zero, never a part of a forged message.
bool Aes256GcmOpen(const uint8_t key[kKeySize], const uint8_t nonce[kGcmNonceSize], const uint8_t* aad,
                   size_t aad_size, const uint8_t* sealed, size_t size, const uint8_t tag[kGcmTagSize], uint8_t* out);

// Compares without an early exit, so a forger learns nothing from the time a
// check of a MAC takes.
bool EqualInConstantTime(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace platform::crypto
