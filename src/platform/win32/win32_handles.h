// Move-only owners of Windows handles: one line per handle type, each naming
// its "no handle" value and the call that releases it.
#pragma once
#include <utility>

#include "platform/win32/win32_api.h"

namespace platform::win32 {

template <typename T, auto Close, T Invalid>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T h) : h_(h) {}
  Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, Invalid)) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, Invalid));
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  T get() const { return h_; }
  T* put() {
    reset();
    return &h_;
  }
  T release() { return std::exchange(h_, Invalid); }
  void reset(T h = Invalid) {
    if (h_ != Invalid) Close(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != Invalid; }

 private:
  T h_ = Invalid;
};

inline void CloseAlgorithm(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }

using UniqueHkey = Unique<HKEY, ::RegCloseKey, nullptr>;
using UniqueMenu = Unique<HMENU, ::DestroyMenu, nullptr>;
using UniqueIcon = Unique<HICON, ::DestroyIcon, nullptr>;
using UniqueSocket = Unique<SOCKET, ::closesocket, INVALID_SOCKET>;
using UniqueBcryptAlg = Unique<BCRYPT_ALG_HANDLE, CloseAlgorithm, nullptr>;
using UniqueBcryptKey = Unique<BCRYPT_KEY_HANDLE, ::BCryptDestroyKey, nullptr>;

}  // namespace platform::win32
