// The gentle retry of a share that keeps failing to connect: the next Timer5
// tick, then twice as long after each failure, up to a minute.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/router_info.h"

namespace drives {

// A refusal of the letter (85, 1200, 1202), not a failure of the share.
bool IsLetterRefusal(uint32_t rc);

// What a share's failures belong to: another path or other credentials start afresh.
std::string ShareRecord(const std::string& remote, const RouterInfo& info);

struct ShareTrouble {
  std::string record;     // remote path and credentials the failures belong to
  uint32_t failures = 0;  // in a row
  uint32_t next_try = 0;  // tick count from which a retry is due
  uint32_t told = 0;      // causes already explained, one bit each

  // Whether a connect of the share of `share` is due at tick count now; the
  // failures of another share are forgotten.
  bool Due(const std::string& share, uint32_t now);
  // One more failure of the share of `share` at tick count now.
  void Failed(const std::string& share, uint32_t now);
};

}  // namespace drives
