// What a receive cycle or a request takes from the socket layer, released on
// every way out of it, in the reverse order of taking: the socket is closed
// before the layer's start-up is released.
#pragma once
#include "platform/platform.h"

namespace discovery {

class SocketLayer {
 public:
  SocketLayer() : started_(platform::Os().SocketsStartup()) {}
  ~SocketLayer() {
    if (started_) platform::Os().SocketsCleanup();
  }
  SocketLayer(const SocketLayer&) = delete;
  SocketLayer& operator=(const SocketLayer&) = delete;
  explicit operator bool() const { return started_; }

 private:
  bool started_;
};

class UdpSocket {
 public:
  UdpSocket() : s_(platform::Os().UdpSocket()) {}
  ~UdpSocket() {
    if (s_ != platform::kInvalidSocket) platform::Os().CloseSocket(s_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  explicit operator bool() const { return s_ != platform::kInvalidSocket; }
  platform::Socket get() const { return s_; }

 private:
  platform::Socket s_;
};

}  // namespace discovery
