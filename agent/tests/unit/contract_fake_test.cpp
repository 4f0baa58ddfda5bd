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
  uint16_t PortOf(platform::Socket) override { return 14677; }
  uint32_t Arrive(const std::vector<uint8_t>& bytes, uint16_t) override {
    os.inbox.push_back({contract::kLoopback, bytes});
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
