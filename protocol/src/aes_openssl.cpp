// AES-256-ECB for the native build, from libcrypto. The datagrams are whole
// blocks, so padding stays off.
#include <openssl/evp.h>

#include <memory>

#include "aes_backend.h"

namespace platform::aes {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool EcbBlocks(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int produced = 0;
  return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(produced) == size;
}

}  // namespace platform::aes
