#include <cstring>

#include "aes_backend.h"
#include "protocol/aes.h"

namespace platform {

namespace {

bool Run(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  if (size == 0) return true;
  if (aes::EcbBlocks(encrypt, key, in, out, size)) return true;
  // Never hand back a half-done block, and never the input unchanged.
  std::memset(out, 0, size);
  return false;
}

}  // namespace

bool Aes256EcbEncrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  return Run(true, key, in, out, size);
}

bool Aes256EcbDecrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  return Run(false, key, in, out, size);
}

}  // namespace platform
