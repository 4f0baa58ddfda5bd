/*
 * Relates a router's address to the PC's adapters and to a one-line text form. AdapterFor and
 * NetworkOf take the first adapter address whose LAN mask puts the router on its subnet.
 * HomeAdapters and their wrappers then find adapters with an address on exactly that stored
 * network and mask. ToText and Parse turn a HomeNetwork into and back from "router network/prefix
 * [mac]", with NormalMac checking the MAC part.
 */
#include "discovery/home_network.h"

#include <cctype>

#include "discovery/reply.h"

namespace home {

namespace {

// Counts leading one bits up to the first zero: 0xFFFFFF00 gives 24, and a mask with a gap such as
// 0xFF00FF00 gives 8.
int PrefixLength(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace

const platform::Adapter* AdapterFor(uint32_t address, const std::vector<platform::Adapter>& adapters, uint32_t* network,
                                    uint32_t* mask) {
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses) {
      const auto own = platform::ParseIPv4(entry.address);
      const auto m = platform::ParseIPv4(entry.mask);
      // Skips entries that do not parse, an address of 0 and masks IsLanMask rejects; across
      // adapters in list order, the first entry that matches wins.
      if (!own || !m || *own == 0 || !discovery::IsLanMask(*m)) continue;
      if ((*own & *m) != (address & *m)) continue;
      if (network) *network = *own & *m;
      if (mask) *mask = *m;
      return &adapter;
    }
  return nullptr;
}

std::optional<HomeNetwork> NetworkOf(uint32_t router, const std::vector<platform::Adapter>& adapters) {
  HomeNetwork home;
  if (!AdapterFor(router, adapters, &home.network, &home.mask)) return std::nullopt;
  home.router = router;
  return home;
}

std::vector<const platform::Adapter*> HomeAdapters(const HomeNetwork& home,
                                                   const std::vector<platform::Adapter>& adapters) {
  std::vector<const platform::Adapter*> out;
  if (!home.Known()) return out;
  for (const platform::Adapter& adapter : adapters)
    for (const platform::AdapterAddress& entry : adapter.addresses) {
      const auto own = platform::ParseIPv4(entry.address);
      const auto m = platform::ParseIPv4(entry.mask);
      // The mask must equal the stored one as well: an adapter address inside the home network but
      // carrying a /16 mask where /24 was stored does not count. The break lists each adapter
      // once, however many of its addresses match.
      if (own && m && *own != 0 && *m == home.mask && (*own & *m) == home.network) {
        out.push_back(&adapter);
        break;
      }
    }
  return out;
}

const platform::Adapter* HomeAdapter(const HomeNetwork& home, const std::vector<platform::Adapter>& adapters) {
  const std::vector<const platform::Adapter*> all = HomeAdapters(home, adapters);
  return all.empty() ? nullptr : all.front();
}

bool OnHomeSubnet(const HomeNetwork& home, const std::vector<platform::Adapter>& adapters) {
  return HomeAdapter(home, adapters) != nullptr;
}

std::string ToText(const HomeNetwork& home) {
  std::string text = platform::FormatIPv4(home.router) + " " + platform::FormatIPv4(home.network) + "/" +
                     std::to_string(PrefixLength(home.mask));
  if (!home.mac.empty()) text += " " + home.mac;
  return text;
}

std::optional<std::string> NormalMac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  std::string out;
  bool allZero = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 are separators; '-' and ':' are both taken and always written
    // as '-', and digits are lower-cased: "00:1A:2B:3C:4D:5E" becomes "00-1a-2b-3c-4d-5e". An
    // address of zero digits only is refused.
    if (i % 3 == 2) {
      if (c != '-' && c != ':') return std::nullopt;
      out += '-';
      continue;
    }
    if (!std::isxdigit(c)) return std::nullopt;
    if (c != '0') allZero = false;
    out += static_cast<char>(std::tolower(c));
  }
  if (allZero) return std::nullopt;
  return out;
}

std::optional<HomeNetwork> Parse(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const size_t slash = text.find('/', space);
  if (slash == std::string::npos) return std::nullopt;
  const size_t macAt = text.find(' ', slash);
  const std::string lengthText =
      text.substr(slash + 1, macAt == std::string::npos ? std::string::npos : macAt - slash - 1);
  // One or two digits only, so stoi cannot fail or overflow here.
  if (lengthText.empty() || lengthText.size() > 2) return std::nullopt;
  for (char c : lengthText)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const int length = std::stoi(lengthText);
  if (length < 8 || length > 32) return std::nullopt;
  HomeNetwork home;
  // A shift by 32 would be undefined, hence the special case; for 24, 0xFFFFFFFF >> 24 is 0xFF,
  // complemented 0xFFFFFF00.
  home.mask = length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
  const auto router = platform::ParseIPv4(text.substr(0, space));
  const auto network = platform::ParseIPv4(text.substr(space + 1, slash - space - 1));
  if (!router || !network || *router == 0 || (*network & home.mask) != *network || (*router & home.mask) != *network)
    return std::nullopt;
  home.router = *router;
  home.network = *network;
  if (macAt != std::string::npos) {
    const auto mac = NormalMac(text.substr(macAt + 1));
    if (!mac) return std::nullopt;
    home.mac = *mac;
  }
  return home;
}

}  // namespace home
