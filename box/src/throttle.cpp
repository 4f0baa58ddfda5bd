/*
 * Reads the Raspberry Pi firmware's throttling word from sysfs and turns its under-voltage bits
 * into a log line. ReadThrottled finds the node under a given sysfs root and parses its hex text;
 * UnderVoltageNote names every bit of kFlags that is set.
 */
#include "throttle.h"

#include <glob.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace router {

namespace {

// The Pi 1 to 4 name the firmware's node "soc:firmware", the Pi 5 adds the
// bus address: "soc@107c000000:firmware".
const char kPattern[] = "/devices/platform/soc*/soc*:firmware/get_throttled";

// Bits 0 to 3 describe the state now, bits 16 to 19 the same conditions since boot.
const struct {
  uint32_t bit;
  const char* text;
} kFlags[] = {
    {1u << 0, "under-voltage now"},          {1u << 1, "ARM frequency capped now"},
    {1u << 2, "throttled now"},              {1u << 3, "soft temperature limit now"},
    {1u << 16, "under-voltage since boot"},  {1u << 17, "ARM frequency capped since boot"},
    {1u << 18, "throttled since boot"},      {1u << 19, "soft temperature limit since boot"},
};
constexpr uint32_t kUnderVoltage = (1u << 0) | (1u << 16);

}  // namespace

std::optional<uint32_t> ReadThrottled(const std::string& sysfs_root) {
  glob_t found{};
  const std::string pattern = sysfs_root + kPattern;
  std::string path;
  // GLOB_NOSORT: with several matches the first in directory order is used; none gives nullopt.
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0) path = found.gl_pathv[0];
  globfree(&found);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  char buf[32] = {};
  in.read(buf, sizeof buf - 1);
  const std::string text(buf, static_cast<size_t>(in.gcount()));
  // The firmware driver writes the word in hex, without a prefix; one is taken too.
  size_t i = text.compare(0, 2, "0x") == 0 ? 2 : 0;
  const size_t first = i;
  uint32_t flags = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    // A ninth digit would overflow 32 bits, so it gives nullopt; "50005\n" gives 0x50005.
    if (i - first == 8) return std::nullopt;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    flags = flags << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  const std::string rest = text.substr(i);
  // No digits, or anything but a single newline after them, gives nullopt.
  if (i == first || (rest != "\n" && !rest.empty())) return std::nullopt;
  return flags;
}

std::string UnderVoltageNote(uint32_t flags) {
  if ((flags & kUnderVoltage) == 0) return {};
  char word[16];
  std::snprintf(word, sizeof word, "0x%x", flags);
  // 0x50005 gives "... (get_throttled 0x50005: under-voltage now, throttled now, under-voltage
  // since boot, throttled since boot)".
  std::string line = std::string("under-voltage detected: use a powered hub (get_throttled ") + word + ":";
  const char* sep = " ";
  for (const auto& f : kFlags)
    if (flags & f.bit) {
      line += sep;
      line += f.text;
      sep = ", ";
    }
  return line + ")";
}

}  // namespace router
