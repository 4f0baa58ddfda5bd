// What each provider supplies for platform/crypto.h; crypto.cpp holds what both
// share (HKDF, clearing outputs on failure).
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::crypto::backend {

bool Random(uint8_t* out, size_t size);
bool Hmac(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, uint8_t out[32]);
bool Gcm(bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_size,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t tag[16]);

}  // namespace platform::crypto::backend
