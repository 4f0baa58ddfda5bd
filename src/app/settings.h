// The two settings of the agent: built-in defaults that a [Settings] section of
// "Shelvar.ini" beside the executable can override.
#pragma once
#include <string>

struct AgentSettings {
  std::string packet_key;             // 32 lower-case letters and digits: the AES-256 key
  std::string default_router_ipaddr;  // the router's factory-default LAN address
};

// The settings in force; the built-in defaults until LoadSettings runs.
AgentSettings& Settings();
// Reads the [Settings] section of the INI file at iniPath; a value that is
// missing or malformed keeps the default (and says so on the trace).
void LoadSettings(const std::string& iniPath);
