// The two settings shared by everything that speaks the discovery protocol:
// the agent, the router emulator, the fuzz target and the benchmark. Built-in
// defaults come from the build; the agent may override them from its INI file
// (app/settings.h), the tools from their command lines.
#pragma once
#include <string>

struct AgentSettings {
  std::string packet_key;             // 32 lower-case letters and digits: the AES-256 key
  std::string default_router_ipaddr;  // the router's factory-default LAN address
  // The agent only: replies of the original protocol are still taken once it
  // has paired with a box.
  bool legacy_routers = false;
};

// The settings in force; the built-in defaults until someone changes them.
AgentSettings& Settings();

// True for a usable packet key: exactly 32 lower-case letters and digits.
bool IsPacketKey(const std::string& key);
