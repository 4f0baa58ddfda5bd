// The agent's own reading of its settings: a [Settings] section of
// "Shelvar.ini" beside the executable overrides the built-in defaults.
#pragma once
#include <string>

#include "protocol/settings.h"

// Reads the [Settings] section of the INI file at iniPath; a value that is
// missing or malformed keeps the default (and says so on the trace).
void LoadSettings(const std::string& iniPath);
