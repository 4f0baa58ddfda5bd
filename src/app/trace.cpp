#include "app/trace.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {
constexpr uint32_t kPayload = 255;
// A viewer that stops answering must not freeze the agent.
constexpr uint32_t kSendTimeoutMs = 1000;
}  // namespace

void Trace(const std::string& text) {
  uint8_t buf[256] = {};
  std::memcpy(buf, text.data(), text.size() < 254 ? text.size() : 254);
  platform::Platform& os = platform::Os();
  // Looked up for every line: the viewer may come and go while the agent runs.
  platform::WindowHandle viewer = os.FindWindow("TMainFrame", "TRACE Window");
  if (viewer != 0) os.SendCopyData(viewer, buf, kPayload, kSendTimeoutMs);
}
