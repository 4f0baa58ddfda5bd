// The seam's contract against the scripted fake; tests/wine runs the same
// bodies against the Win32 backend under Wine.
#include <algorithm>
#include <cctype>

#include "contract/platform_contract.h"
#include "fake/fake_platform.h"

namespace {

class FakeWorld : public contract::World {
 public:
  fake::FakePlatform os;
  platform::Platform& Os() override { return os; }
  void Pass(uint32_t ms) override { os.Advance(ms); }
  void PutValue(const std::string& path, const std::string& name, uint32_t type, const std::string& bytes) override {
    os.SetRegString(path, name, bytes, type);
  }
  void DeleteKey(const std::string& path) override {
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    os.registry.erase(key);
  }
  // Each socket a port of its own, so that a datagram arrives at that socket alone.
  uint16_t PortOf(platform::Socket s) override { return static_cast<uint16_t>(20000 + s); }
  uint32_t Arrive(const std::vector<uint8_t>& bytes, uint16_t port) override {
    os.inbox.push_back({contract::kLoopback, bytes, static_cast<platform::Socket>(port - 20000)});
    return contract::kLoopback;
  }
  // As the Wine layer's network namespace has it (scripts/lib/wine_env.sh).
  platform::AdapterAddress SessionAdapter() override { return {"10.78.0.2", "255.255.255.0"}; }
  std::string UniqueKey(const std::string& what) override { return "Software\\ShelvarContract\\" + what; }

  FakeWorld() {
    platform::Adapter veth, peer;
    veth.addresses = {SessionAdapter()};
    peer.addresses = {{"0.0.0.0", "0.0.0.0"}};
    os.adapters = {veth, peer};
  }
};

}  // namespace

#define SHELVAR_CONTRACT_CASE(name) \
  TEST(ContractFake, name) {        \
    FakeWorld world;                \
    contract::name(world);          \
  }
SHELVAR_CONTRACT_CASES(SHELVAR_CONTRACT_CASE)
