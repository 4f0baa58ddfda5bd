// The Windows headers, in the order they need, for the Win32 backend only.
// Several Windows API names are macros that would rename the seam's methods
// (PostMessage -> PostMessageA, RegOpenKey -> RegOpenKeyA ...), so they are
// undefined here; the backend calls the ANSI functions by their full names.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winnetwk.h>
#include <objbase.h>
#include <netlistmgr.h>
#include <wtsapi32.h>
#include <wincrypt.h>
#include <dpapi.h>

#undef FindWindow
#undef GetModuleFileName
#undef GetPrivateProfileString
#undef MessageBox
#undef PostMessage
#undef RegisterWindowMessage
#undef RegOpenKey
#undef RegQueryValue
#undef WNetAddConnection2
#undef WNetCancelConnection2
#undef WNetGetConnection
