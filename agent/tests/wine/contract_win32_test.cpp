// The seam's contract against the Win32 backend under Wine; tests/unit runs the
// same bodies against the scripted fake.
#include <cstdlib>
#include <string>

#include "contract/platform_contract.h"
// Last: it brings <windows.h>, whose macros would rename the seam's members.
#include "platform/win32/win32_platform.h"

namespace {

// Runs the shared contract against the real Win32 backend: registry values under
// HKEY_CURRENT_USER, real UDP sockets on the loopback address and real sleeps stand where the
// scripted fake would answer.
class Win32World : public contract::World {
 public:
  platform::Platform& Os() override { return platform::Os(); }
  // Time passes for real here, so a contract case that waits ms milliseconds costs that much wall
  // time.
  void Pass(uint32_t ms) override { ::Sleep(ms); }
  void PutValue(const std::string& path, const std::string& name, uint32_t type, const std::string& bytes) override {
    HKEY key = nullptr;
    // ASSERT_EQ in a void method returns at once on failure, so no value is written and no key is
    // closed.
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string stored = bytes;
    // String types get their terminating NUL stored and counted: "abc" as REG_SZ is written as 4
    // bytes, while other types keep exactly the given bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ) stored.push_back('\0');
    EXPECT_EQ(::RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(stored.data()),
                               static_cast<DWORD>(stored.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  // The result is not checked, so deleting a key that is already gone does not fail the case.
  void DeleteKey(const std::string& path) override { ::RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str()); }
  uint16_t PortOf(platform::Socket s) override {
    sockaddr_in sa{};
    int len = sizeof sa;
    ::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len);
    // If getsockname fails, sa stays zeroed and the port reported is 0.
    return ntohs(sa.sin_port);
  }
  // A fresh socket sends one datagram to the loopback address at port and is closed at once.
  uint32_t Arrive(const std::vector<uint8_t>& bytes, uint16_t port) override {
    SOCKET tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(tx, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(contract::kLoopback);
    EXPECT_EQ(::sendto(tx, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<int>(bytes.size()));
    ::closesocket(tx);
    // The returned address is the sender the receiving side sees, since the datagram leaves from
    // loopback.
    return contract::kLoopback;
  }
  // scripts/test gives the Wine session a namespace with this adapter and says
  // so in SHELVAR_TEST_ADAPTER ("address/mask").
  platform::AdapterAddress SessionAdapter() override {
    const char* text = std::getenv("SHELVAR_TEST_ADAPTER");
    if (!text) {
      ADD_FAILURE() << "SHELVAR_TEST_ADAPTER is not set: run the Wine layer through scripts/test";
      // ADD_FAILURE does not stop the case; it goes on with an empty address and mask and fails at
      // the end.
      return {"", ""};
    }
    const std::string s = text;
    const size_t slash = s.find('/');
    return {s.substr(0, slash), slash == std::string::npos ? "" : s.substr(slash + 1)};
  }
  std::string UniqueKey(const std::string& what) override {
    // Process id and tick count keep runs apart: what "Foo" in process 42 at tick 1000 gives
    // Software\ShelvarContract\Foo_42_1000.
    return "Software\\ShelvarContract\\" + what + "_" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(::GetTickCount());
  }
};

}  // namespace

// Each contract case becomes one gtest with its own fresh Win32World; SHELVAR_CONTRACT_CASES
// applies this macro to every case name.
#define SHELVAR_CONTRACT_CASE(name) \
  TEST(ContractWin32, name) {       \
    Win32World world;               \
    contract::name(world);          \
  }
SHELVAR_CONTRACT_CASES(SHELVAR_CONTRACT_CASE)
