// AES-256-ECB for the native build, from libcrypto. The datagrams are whole
// blocks, so padding stays off; a failure here means a broken libcrypto and
// there is nothing sensible to fall back to.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace platform {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void Run(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  if (size == 0) return;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int produced = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(size)) != 1 ||
      static_cast<size_t>(produced) != size)
    std::abort();
}

}  // namespace

void Aes256EcbEncrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  Run(true, key, in, out, size);
}

void Aes256EcbDecrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  Run(false, key, in, out, size);
}

}  // namespace platform
