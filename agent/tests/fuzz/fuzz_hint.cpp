// The change hint as the agent takes it from the network: whatever the parser
// accepts builds back to the very same bytes, so nothing it ignores can carry
// meaning, and nothing it refuses reaches the agent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/hint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto hint = discovery::ParseHint(data, size);
  if (!hint) return 0;
  uint8_t again[discovery::kHintSize];
  discovery::BuildHint(again, *hint);
  if (size != sizeof again || std::memcmp(again, data, size) != 0) std::abort();
  if (hint->box_id == 0 || hint->address == 0) std::abort();
  return 0;
}
