/*
 * Reads three keys of the [Settings] section into the shared Settings() object. A key that is
 * present and well-formed replaces the default. A missing key is silent. A malformed one keeps the
 * default, and the trace names the key and what it must be.
 */
#include "app/settings.h"

#include "app/trace.h"
#include "platform/platform.h"

void LoadSettings(const std::string& iniPath) {
  platform::Platform& os = platform::Os();
  AgentSettings& s = Settings();
  const std::string key = os.GetPrivateProfileString("Settings", "packet_key", "", iniPath);
  if (!key.empty()) {
    if (IsPacketKey(key))
      s.packet_key = key;
    else
      Trace("Settings: packet_key ignored, it must be 32 lower-case letters and digits");
  }
  const std::string address = os.GetPrivateProfileString("Settings", "default_router_ipaddr", "", iniPath);
  if (!address.empty()) {
    if (platform::ParseIPv4(address))
      s.default_router_ipaddr = address;
    else
      Trace("Settings: default_router_ipaddr ignored, it must be a dotted IPv4 address");
  }
  const std::string legacy = os.GetPrivateProfileString("Settings", "legacy_routers", "", iniPath);
  // The comparison is case-sensitive: "Yes" or "YES" is traced and ignored like any other text,
  // while an empty value counts as absent.
  if (legacy == "yes" || legacy == "no")
    s.legacy_routers = legacy == "yes";
  else if (!legacy.empty())
    Trace("Settings: legacy_routers ignored, it must be yes or no");
}
