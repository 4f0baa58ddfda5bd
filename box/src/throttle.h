// The power supply's word on a vanished stick. A Raspberry Pi's firmware
// reports its throttling flags in sysfs (get_throttled); a stick that drops
// off the bus without a removal is most often one that the Pi's USB ports no
// longer had the current for.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace router {

// The firmware's throttling flags under `sysfs_root` ("/sys" on a box); none
// when the box has no such firmware or its answer is not a flag word.
std::optional<uint32_t> ReadThrottled(const std::string& sysfs_root);

// The log line for the flags when they tell of an under-voltage, now or since
// the boot; empty when they do not.
std::string UnderVoltageNote(uint32_t flags);

}  // namespace router
