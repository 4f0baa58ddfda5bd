// Stands in for netsh.exe under Wine, which has no firewall: appends its
// command line to netsh_calls.log beside itself and reports success, so the
// installer test can see which firewall rules the setup adds and removes.
// While a file netsh_fails stands beside it, it records the call and fails,
// as netsh does when the firewall service is stopped.
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash || (slash - path) + 16 >= MAX_PATH) return 1;
  wcscpy(slash + 1, L"netsh_calls.log");
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  const wchar_t* line = GetCommandLineW();
  char utf8[8192];
  int len = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8 - 2, nullptr, nullptr);
  if (len <= 0) {
    CloseHandle(f);
    return 1;
  }
  utf8[len - 1] = '\n';
  DWORD written = 0;
  BOOL ok = WriteFile(f, utf8, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(f);
  if (!ok || written != static_cast<DWORD>(len)) return 1;
  wcscpy(slash + 1, L"netsh_fails");
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES ? 0 : 1;
}
