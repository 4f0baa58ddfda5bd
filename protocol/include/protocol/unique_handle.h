// A move-only owner of one system handle: the handle type, the call that
// releases it and its "no handle" value. The Windows programs declare one
// line per handle type with it (the agent's registry keys and sockets, the
// protocol's BCrypt handles).
#pragma once
#include <utility>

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

}  // namespace platform::win32
