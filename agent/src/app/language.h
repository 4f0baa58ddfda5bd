#pragma once
#include <cstdint>
#include <string>

// The language section for a user interface language identifier.
std::string LanguageSection(uint16_t langid);
// The directory of the running executable, with its final backslash.
std::string ExecutableDirectory();
