// AES-256 in ECB mode over whole blocks, by the system's BCrypt provider.
#include "aes_backend.h"
#include "bcrypt_handles.h"

namespace platform::aes {
namespace {

using win32::UniqueBcryptAlg;
using win32::UniqueBcryptKey;

// Opened once: opening the provider is the costly step, and a datagram is
// sealed or opened every few seconds for the life of the agent.
BCRYPT_ALG_HANDLE EcbProvider() {
  static UniqueBcryptAlg provider = [] {
    UniqueBcryptAlg alg;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_AES_ALGORITHM, nullptr, 0)))
      return UniqueBcryptAlg();
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                            sizeof(BCRYPT_CHAIN_MODE_ECB), 0)))
      return UniqueBcryptAlg();
    return alg;
  }();
  return provider.get();
}

}  // namespace

bool EcbBlocks(bool encrypt, const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t size) {
  bool ok = false;
  if (BCRYPT_ALG_HANDLE alg = EcbProvider()) {
    UniqueBcryptKey k;
    if (BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(alg, k.put(), nullptr, 0, const_cast<PUCHAR>(key), 32, 0))) {
      ULONG done = 0;
      const ULONG n = static_cast<ULONG>(size);
      const NTSTATUS st =
          encrypt ? ::BCryptEncrypt(k.get(), const_cast<PUCHAR>(in), n, nullptr, nullptr, 0, out, n, &done, 0)
                  : ::BCryptDecrypt(k.get(), const_cast<PUCHAR>(in), n, nullptr, nullptr, 0, out, n, &done, 0);
      ok = BCRYPT_SUCCESS(st) && done == n;
    }
  }
  return ok;
}

}  // namespace platform::aes
