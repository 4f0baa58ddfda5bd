// deaf_agent.exe: a window that looks like the agent's main window (class
// "TMainForm", title "Shelvar") but ignores the agent's close message, as a
// hung agent would. The setup must give up on it without killing it. It ends
// on WM_CLOSE (winmsg.exe TMainForm Shelvar 0x10).
#include <windows.h>

namespace {

LRESULT CALLBACK DeafProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DeafProc;
  wc.hInstance = instance;
  wc.lpszClassName = "TMainForm";
  if (!RegisterClassA(&wc)) return 1;
  if (!CreateWindowExA(0, "TMainForm", "Shelvar", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                       instance, nullptr))
    return 1;
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}
