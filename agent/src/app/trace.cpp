#include "app/trace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {
constexpr uint32_t kPayload = 255;
// A viewer that stops answering must not freeze the agent: one line waits at
// most this long, and all lines of a cycle together at most the budget.
constexpr uint32_t kSendTimeoutMs = 1000;

uint32_t g_spentMs = 0;
// Set when the viewer window did not take a line although it is still there:
// it hangs, or answers too slowly, and is left alone until the next cycle.
bool g_viewerSkipped = false;
}  // namespace

void TraceCycleBegins() {
  g_spentMs = 0;
  g_viewerSkipped = false;
}

void Trace(const std::string& text) {
  if (g_viewerSkipped) return;
  uint8_t buf[256] = {};
  std::memcpy(buf, text.data(), text.size() < 254 ? text.size() : 254);
  platform::Platform& os = platform::Os();
  // Looked up for every line: the viewer may come and go while the agent runs.
  platform::WindowHandle viewer = os.FindWindow("TMainFrame", "TRACE Window");
  if (viewer == 0) return;
  const uint32_t left = kTraceCycleBudgetMs - g_spentMs;
  const uint32_t start = os.GetTickCount();
  const bool delivered = os.SendCopyData(viewer, buf, kPayload, std::min(kSendTimeoutMs, left));
  g_spentMs += std::min(os.GetTickCount() - start, left);
  if (g_spentMs >= kTraceCycleBudgetMs) {
    g_viewerSkipped = true;
  } else if (!delivered && os.FindWindow("TMainFrame", "TRACE Window") == viewer) {
    // Not a viewer that closed in the meantime: one that does not answer.
    g_viewerSkipped = true;
  }
}
