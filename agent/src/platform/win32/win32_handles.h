// Move-only owners of Windows handles: one line per handle type, each naming
// its "no handle" value and the call that releases it.
#pragma once
#include "platform/win32/win32_api.h"
#include "protocol/unique_handle.h"

namespace platform::win32 {

using UniqueHkey = Unique<HKEY, ::RegCloseKey, nullptr>;
using UniqueMenu = Unique<HMENU, ::DestroyMenu, nullptr>;
using UniqueIcon = Unique<HICON, ::DestroyIcon, nullptr>;
using UniqueSocket = Unique<SOCKET, ::closesocket, INVALID_SOCKET>;

}  // namespace platform::win32
