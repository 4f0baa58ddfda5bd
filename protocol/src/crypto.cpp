/*
 * Wraps the provider backend with the checks and cleanup that both builds share. Each primitive
 * reports success as a bool and, on failure, zeroes whatever output it was given, so a caller
 * never reads half-written bytes. HKDF is built here on top of the backend's HMAC. The GCM
 * wrappers refuse an empty message before they reach the backend.
 */
#include "protocol/crypto.h"

#include <cstring>
#include <vector>

#include "crypto_backend.h"

namespace platform::crypto {

bool RandomBytes(uint8_t* out, size_t size) {
  // A zero-length request succeeds without calling the backend.
  if (size == 0 || backend::Random(out, size)) return true;
  std::memset(out, 0, size);
  return false;
}

bool HmacSha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, uint8_t out[kSha256Size]) {
  if (backend::Hmac(key, key_size, data, size, out)) return true;
  std::memset(out, 0, kSha256Size);
  return false;
}

bool HkdfSha256(const uint8_t* salt, size_t salt_size, const uint8_t* ikm, size_t ikm_size, const uint8_t* info,
                size_t info_size, uint8_t* out, size_t out_size) {
  // 255 blocks of 32 bytes, 8160 bytes in all, is the most that the one-byte counter can number.
  if (out_size > 255 * kSha256Size) return false;
  // An absent salt is a string of HashLen zeros.
  const uint8_t zeros[kSha256Size] = {};
  if (salt_size == 0) {
    salt = zeros;
    salt_size = sizeof zeros;
  }
  uint8_t prk[kSha256Size];
  bool ok = HmacSha256(salt, salt_size, ikm, ikm_size, prk);
  std::vector<uint8_t> block;
  uint8_t t[kSha256Size];
  size_t t_size = 0;
  // Each block is HMAC(prk, previous block || info || counter), and the first block has no
  // previous block. For out_size 40, block 1 fills bytes 0-31 and block 2 supplies its first 8
  // bytes.
  for (size_t done = 0, counter = 1; ok && done < out_size; ++counter) {
    block.assign(t, t + t_size);
    block.insert(block.end(), info, info + info_size);
    block.push_back(static_cast<uint8_t>(counter));
    ok = HmacSha256(prk, sizeof prk, block.data(), block.size(), t);
    t_size = sizeof t;
    const size_t n = out_size - done < t_size ? out_size - done : t_size;
    std::memcpy(out + done, t, n);
    done += n;
  }
  // The pseudorandom key and the last block are wiped on both the success and the failure path.
  std::memset(prk, 0, sizeof prk);
  std::memset(t, 0, sizeof t);
  if (!ok) std::memset(out, 0, out_size);
  return ok;
}

bool Aes256GcmSeal(const uint8_t key[kKeySize], const uint8_t nonce[kGcmNonceSize], const uint8_t* aad,
                   size_t aad_size, const uint8_t* plain, size_t size, uint8_t* out, uint8_t tag[kGcmTagSize]) {
  // An empty plaintext is refused and gives false.
  if (size > 0 && backend::Gcm(true, key, nonce, aad, aad_size, plain, size, out, tag)) return true;
  std::memset(out, 0, size);
  std::memset(tag, 0, kGcmTagSize);
  return false;
}

bool Aes256GcmOpen(const uint8_t key[kKeySize], const uint8_t nonce[kGcmNonceSize], const uint8_t* aad,
                   size_t aad_size, const uint8_t* sealed, size_t size, const uint8_t tag[kGcmTagSize], uint8_t* out) {
  uint8_t expected[kGcmTagSize];
  // The tag is copied because the backend's tag parameter is writable; the caller's tag stays
  // untouched.
  std::memcpy(expected, tag, sizeof expected);
  if (size > 0 && backend::Gcm(false, key, nonce, aad, aad_size, sealed, size, out, expected)) return true;
  std::memset(out, 0, size);
  return false;
}

bool EqualInConstantTime(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t diff = 0;
  // Every byte is compared with no early exit, so the time taken does not depend on where the
  // first difference is. A size of 0 compares equal.
  for (size_t i = 0; i < size; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace platform::crypto
