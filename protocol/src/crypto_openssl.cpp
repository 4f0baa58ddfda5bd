// The paired protocol's primitives for the native build, from libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "crypto_backend.h"

namespace platform::crypto::backend {

namespace {

// Lets unique_ptr free the cipher context on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// RAND_bytes takes an int count and returns 1 only on success.
bool Random(uint8_t* out, size_t size) { return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1; }

bool Hmac(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, uint8_t out[32]) {
  unsigned int produced = 0;
  // Only the key length is an int in HMAC's signature; the data length is passed as size_t.
  return key_size <= INT_MAX &&
         HMAC(EVP_sha256(), key, static_cast<int>(key_size), data, size, out, &produced) != nullptr &&
         produced == 32;
}

bool Gcm(bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_size,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t tag[16]) {
  if (size > INT_MAX || aad_size > INT_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  // The default nonce length of GCM in libcrypto is the 12 bytes used here.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
            (aad_size == 0 || EVP_CipherUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_size)) == 1) &&
            EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) == 1 && static_cast<size_t>(n) == size;
  if (!ok) return false;
  if (seal)
    return EVP_CipherFinal_ex(ctx.get(), out + n, &last) == 1 && last == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // Opening sets the expected tag before the final step, and that step fails when the tag does not
  // match.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &last) == 1 && last == 0;
}

}  // namespace platform::crypto::backend
