#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Dotted IPv4 text to host-order address; nullopt unless a strict dotted quad.
std::optional<uint32_t> ParseIPv4(const std::string& text);
std::string FormatIPv4(uint32_t address);

}  // namespace platform
