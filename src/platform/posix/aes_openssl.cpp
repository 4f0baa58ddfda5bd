// AES-256-ECB for the native build, from libcrypto. The datagrams are whole
// blocks, so padding stays off.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace platform {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Run(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  if (size == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int produced = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(size)) != 1 ||
      static_cast<size_t>(produced) != size) {
    std::memset(out, 0, size);
    return false;
  }
  return true;
}

}  // namespace

bool Aes256EcbEncrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  return Run(true, key, in, out, size);
}

bool Aes256EcbDecrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  return Run(false, key, in, out, size);
}

}  // namespace platform
