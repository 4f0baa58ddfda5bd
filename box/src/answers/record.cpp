// What a reply tells: the box's record, and the slots and pulled flags of the
// sticks listed in it.
#include <algorithm>
#include <cstring>

#include "daemon.h"

namespace router {

RouterInfo Daemon::Record(size_t index) const {
  RouterInfo info;
  std::memset(&info, 0, sizeof info);
  const auto put = [](char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), width));
  };
  put(info.router_ipaddr, sizeof info.router_ipaddr, interfaces_[index].address);
  put(info.router_name, sizeof info.router_name, config_.router_name);
  put(info.username, sizeof info.username, config_.share_user);
  put(info.password, sizeof info.password, config_.share_password);
  for (const auto& [name, stick] : sticks_)
    if (stick.slot >= 0) put(info.share_name[stick.slot], kShareNameWidth, stick.share);
  std::memcpy(info.savely_removed, flags_.data(), sizeof info.savely_removed);
  return info;
}

bool Daemon::List(Stick& stick) {
  const auto slot = slots_.Take(stick.key);
  if (!slot) return false;
  stick.slot = *slot;
  flags_[static_cast<size_t>(*slot)] = '1';
  Changed();
  return true;
}

void Daemon::Unlist(Stick& stick, bool safely) {
  if (stick.slot < 0) return;
  slots_.Free(stick.slot);
  // The agent tells a stick pulled without removal by this flag.
  flags_[static_cast<size_t>(stick.slot)] = safely ? '1' : '0';
  stick.slot = -1;
  Changed();
}

}  // namespace router
