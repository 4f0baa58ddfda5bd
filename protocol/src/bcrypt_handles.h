// Owners of the BCrypt handles the protocol's Windows backend opens.
#pragma once
#include <windows.h>
#include <bcrypt.h>

#include "protocol/unique_handle.h"

namespace platform::win32 {

inline void CloseAlgorithm(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }

using UniqueBcryptAlg = Unique<BCRYPT_ALG_HANDLE, CloseAlgorithm, nullptr>;
using UniqueBcryptKey = Unique<BCRYPT_KEY_HANDLE, ::BCryptDestroyKey, nullptr>;

}  // namespace platform::win32
