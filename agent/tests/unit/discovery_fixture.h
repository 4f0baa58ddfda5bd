// An agent on the fake with its own packet key, a filler clock that follows
// the fake's, one adapter on 192.168.1.0/24 and helpers that seal forged
// datagrams the way a router would.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "packet_fixture.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"
#include "unit/agent_fixture.h"

namespace test {

inline platform::Adapter MakeAdapter(std::vector<std::pair<std::string, std::string>> addresses) {
  platform::Adapter a;
  for (auto& [address, mask] : addresses) a.addresses.push_back({address, mask});
  return a;
}

inline uint32_t Ip(const std::string& dotted) { return *platform::ParseIPv4(dotted); }

struct DiscoveryAgent : Agent {
  AgentSettings saved = Settings();
  // create false: the agent starts with Create(), once the test has set the scene.
  explicit DiscoveryAgent(bool create = true) : Agent(true, create) {
    Settings().packet_key = kTestKey;
    Settings().default_router_ipaddr = "192.168.1.1";
    SetPacketClock([this] { return os.Time(); });
    os.adapters = {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})};
    os.ClearTimeline();
  }
  ~DiscoveryAgent() {
    SetPacketClock(nullptr);
    Settings() = saved;
  }
  // The router answers every request it hears with this datagram.
  void AnswerWith(std::vector<uint8_t> datagram, uint32_t from = Ip("192.168.1.1")) {
    os.on_send = [this, datagram, from](const fake::SentDatagram&) {
      if (os.inbox.empty()) os.inbox.push_back({from, datagram});
    };
  }
};

}  // namespace test
