/*
 * Holds one process-wide settings object, filled on first use from build-time values, and checks
 * that a packet key is exactly 32 lowercase letters or digits.
 */
#include "protocol/settings.h"

#ifndef SHELVAR_PACKET_KEY
#error "SHELVAR_PACKET_KEY comes from the build settings"
#endif

AgentSettings& Settings() {
  static AgentSettings settings{SHELVAR_PACKET_KEY, SHELVAR_DEFAULT_ROUTER_IPADDR, false};
  return settings;
}

bool IsPacketKey(const std::string& key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}
