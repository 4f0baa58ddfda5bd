// winmsg.exe: posts (or sends) one window message to the top-level window of
// a class and title, as a user's tool or an installer would. Scripts use it to
// stop the agent (0xCF55) and the trace viewer (WM_CLOSE, 0x10).
//
//   winmsg.exe CLASS TITLE MSG [WPARAM [LPARAM]] [--send] [--wait MS]
//
// An empty CLASS or TITLE matches any. Numbers are decimal or 0x hex. With
// --wait it polls up to MS milliseconds for the window to appear. Exit code 0
// when delivered, 1 when no such window, 2 on bad usage, 3 when the post or
// send failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Number(const char* text, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 0);
  return end && end != text && *end == '\0';
}

int Usage() {
  std::fprintf(stderr, "usage: winmsg.exe CLASS TITLE MSG [WPARAM [LPARAM]] [--send] [--wait MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool send = false;
  unsigned long long waitMs = 0;
  const char* positional[5] = {};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--send") == 0) {
      send = true;
    } else if (std::strcmp(argv[i], "--wait") == 0) {
      if (++i >= argc || !Number(argv[i], waitMs)) return Usage();
    } else if (count < 5) {
      positional[count++] = argv[i];
    } else {
      return Usage();
    }
  }
  if (count < 3) return Usage();
  unsigned long long msg = 0, wParam = 0, lParam = 0;
  if (!Number(positional[2], msg)) return Usage();
  if (count > 3 && !Number(positional[3], wParam)) return Usage();
  if (count > 4 && !Number(positional[4], lParam)) return Usage();
  const char* cls = positional[0][0] ? positional[0] : nullptr;
  const char* title = positional[1][0] ? positional[1] : nullptr;

  const DWORD start = GetTickCount();
  HWND hwnd = FindWindowA(cls, title);
  while (!hwnd && GetTickCount() - start < waitMs) {
    Sleep(20);
    hwnd = FindWindowA(cls, title);
  }
  if (!hwnd) return 1;
  if (send) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(hwnd, static_cast<UINT>(msg), static_cast<WPARAM>(wParam),
                             static_cast<LPARAM>(lParam), SMTO_ABORTIFHUNG, 5000, &result))
      return 3;
  } else if (!PostMessageA(hwnd, static_cast<UINT>(msg), static_cast<WPARAM>(wParam),
                           static_cast<LPARAM>(lParam))) {
    return 3;
  }
  return 0;
}
