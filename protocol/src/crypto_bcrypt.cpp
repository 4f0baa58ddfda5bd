// The paired protocol's primitives from the system's BCrypt provider; only
// what Wine's BCrypt runs as well: AES in GCM mode, SHA-256 with the HMAC
// flag, and the system-preferred generator.
#include "crypto_backend.h"
#include "bcrypt_handles.h"

namespace platform::crypto::backend {
namespace {

using win32::UniqueBcryptAlg;
using win32::UniqueBcryptKey;
using UniqueBcryptHash = win32::Unique<BCRYPT_HASH_HANDLE, ::BCryptDestroyHash, nullptr>;

// Opened once each: opening a provider is the costly step.
BCRYPT_ALG_HANDLE GcmProvider() {
  // Built once, on the first call, under the language's thread-safe static initialization. On
  // failure the kept handle is null, and Gcm returns false whenever it sees that.
  static UniqueBcryptAlg provider = [] {
    UniqueBcryptAlg alg;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_AES_ALGORITHM, nullptr, 0)))
      return UniqueBcryptAlg();
    // sizeof the wide literal includes its terminating null, and the string property is passed
    // with it.
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
      return UniqueBcryptAlg();
    return alg;
  }();
  return provider.get();
}

BCRYPT_ALG_HANDLE HmacProvider() {
  // The HMAC flag lets BCryptCreateHash take a secret, so this provider computes HMAC-SHA-256
  // rather than a plain hash.
  static UniqueBcryptAlg provider = [] {
    UniqueBcryptAlg alg;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      return UniqueBcryptAlg();
    return alg;
  }();
  return provider.get();
}

}  // namespace

bool Random(uint8_t* out, size_t size) {
  // Sizes that do not fit BCrypt's 32-bit ULONG are refused instead of being truncated by the
  // cast.
  return size <= 0xFFFFFFFFu &&
         BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool Hmac(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, uint8_t out[32]) {
  BCRYPT_ALG_HANDLE alg = HmacProvider();
  UniqueBcryptHash hash;
  // The chain stops at the first failure, and the hash object is destroyed by its owner on return
  // either way. 32 is the SHA-256 output length.
  return alg && key_size <= 0xFFFFFFFFu && size <= 0xFFFFFFFFu &&
         BCRYPT_SUCCESS(::BCryptCreateHash(alg, hash.put(), nullptr, 0, const_cast<PUCHAR>(key),
                                           static_cast<ULONG>(key_size), 0)) &&
         BCRYPT_SUCCESS(::BCryptHashData(hash.get(), const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0)) &&
         BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), out, 32, 0));
}

bool Gcm(bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_size,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t tag[16]) {
  BCRYPT_ALG_HANDLE alg = GcmProvider();
  UniqueBcryptKey k;
  // A fresh key object is made from the 32 raw bytes on every call, which gives AES-256.
  if (!alg || size > 0xFFFFFFFFu || aad_size > 0xFFFFFFFFu ||
      !BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(alg, k.put(), nullptr, 0, const_cast<PUCHAR>(key), 32, 0)))
    return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro sets the structure's size and version fields and zeroes the rest, and BCrypt checks
  // those fields.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = 12;
  info.pbAuthData = aad_size ? const_cast<PUCHAR>(aad) : nullptr;
  info.cbAuthData = static_cast<ULONG>(aad_size);
  // Sealing writes the 16-byte tag here; opening compares against it and fails on a mismatch.
  info.pbTag = tag;
  info.cbTag = 16;
  ULONG done = 0;
  const ULONG n = static_cast<ULONG>(size);
  const NTSTATUS st = seal ? ::BCryptEncrypt(k.get(), const_cast<PUCHAR>(in), n, &info, nullptr, 0, out, n, &done, 0)
                           : ::BCryptDecrypt(k.get(), const_cast<PUCHAR>(in), n, &info, nullptr, 0, out, n, &done, 0);
  // The whole message goes through one call, so every byte must come back.
  return BCRYPT_SUCCESS(st) && done == n;
}

}  // namespace platform::crypto::backend
