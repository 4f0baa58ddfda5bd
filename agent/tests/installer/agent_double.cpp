// agent_double.exe: a window that looks like the agent's main window (class
// "TMainForm", title "Shelvar"), for the two ways a stop can go wrong for the
// setup:
//
//   agent_double.exe hung       ignores the close message, as a hung agent
//                               would; ends on WM_CLOSE (winmsg ... 0x10)
//   agent_double.exe slow-exit  on the close message its window goes at
//                               once, but the process, holding the agent's
//                               instance mutex, lives on for three seconds
#include <windows.h>

#include <cstring>

namespace {

constexpr UINT kCloseMessage = 0xCF55;
bool g_slowExit = false;

LRESULT CALLBACK DoubleProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kCloseMessage && g_slowExit) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
  g_slowExit = std::strstr(cmdLine, "slow-exit") != nullptr;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Tarnic_Shelvar");
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DoubleProc;
  wc.hInstance = instance;
  wc.lpszClassName = "TMainForm";
  if (!RegisterClassA(&wc)) return 1;
  if (!CreateWindowExA(0, "TMainForm", "Shelvar", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                       instance, nullptr))
    return 1;
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  if (g_slowExit) Sleep(3000);
  if (mutex) CloseHandle(mutex);
  return 0;
}
