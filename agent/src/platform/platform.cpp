/*
 * Holds the one Platform that agent code reaches through Os(), installed by SetOs.
 */
#include "platform/platform.h"

namespace platform {

static Platform* g_os = nullptr;

// No null check: SetOs must install a platform before any call.
Platform& Os() { return *g_os; }
void SetOs(Platform* p) { g_os = p; }

}  // namespace platform
