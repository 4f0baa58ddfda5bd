// The home network: where the router was last heard from. A reply is trusted
// for the network it came from, so the drives connect only while the PC is
// still on that network and the router is still the one that answered.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace home {

struct HomeNetwork {
  uint32_t router = 0;   // the router's address, host order; 0: no home known yet
  uint32_t network = 0;  // the subnet of the adapter that heard the router
  uint32_t mask = 0;
  std::string mac;  // the router's hardware address; empty while unknown
  bool Known() const { return router != 0; }
  bool operator==(const HomeNetwork& o) const {
    return router == o.router && network == o.network && mask == o.mask && mac == o.mac;
  }
  bool operator!=(const HomeNetwork& o) const { return !(*this == o); }
};

// The adapter one of whose addresses has address on its subnet (a LAN mask,
// an address of its own); nullptr when none. With the address entry found.
const platform::Adapter* AdapterFor(uint32_t address, const std::vector<platform::Adapter>& adapters,
                                    uint32_t* network = nullptr, uint32_t* mask = nullptr);

// The network a reply from router came from, as the adapters show it now;
// nullopt when no adapter is on the router's subnet.
std::optional<HomeNetwork> NetworkOf(uint32_t router, const std::vector<platform::Adapter>& adapters);

// Some adapter is on the home subnet: the same network with the same mask.
bool OnHomeSubnet(const HomeNetwork& home, const std::vector<platform::Adapter>& adapters);

// The adapter on the home subnet; nullptr when the PC is not on it.
const platform::Adapter* HomeAdapter(const HomeNetwork& home, const std::vector<platform::Adapter>& adapters);
// Every adapter on the home subnet (Wi-Fi and a cable may both be).
std::vector<const platform::Adapter*> HomeAdapters(const HomeNetwork& home,
                                                   const std::vector<platform::Adapter>& adapters);

// The record as the registry keeps it: "192.168.1.1 192.168.1.0/24 aa-bb-cc-dd-ee-ff"
// (the last part absent while the MAC is unknown). Parse refuses anything else.
std::string ToText(const HomeNetwork& home);
std::optional<HomeNetwork> Parse(const std::string& text);

// A hardware address as the neighbour table may give it: six pairs of hex
// digits joined by '-' or ':', not all zero. Lower case, '-' joined.
std::optional<std::string> NormalMac(const std::string& text);

}  // namespace home
