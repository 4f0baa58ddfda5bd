// TraceViewer.exe: the window that the agent's trace lines go to. It owns a
// hidden top-level window of class "TMainFrame" titled "TRACE Window" and
// writes every line it receives as one text line, flushed at once, to
// standard output or, with an argument, appended to that file. Control codes
// in a line are written escaped (terminal_text.h): the file is read on
// terminals too.
//
//   TraceViewer.exe [FILE]
//
// It ends when its window is closed (WM_CLOSE), for instance by
// `winmsg.exe TMainFrame "TRACE Window" 0x10`, or by Ctrl+C.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include <string>

#include "terminal_text.h"

namespace {

FILE* g_out = nullptr;

void WriteLine(const COPYDATASTRUCT* cds) {
  if (!cds || !cds->lpData) return;
  // The payload is fixed-size and zero-padded: the line ends at its first zero
  // byte, and never reads past the bytes that were sent.
  const char* text = static_cast<const char*>(cds->lpData);
  const void* zero = std::memchr(text, 0, cds->cbData);
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : cds->cbData;
  const std::string line = TerminalText(text, n);
  std::fwrite(line.data(), 1, line.size(), g_out);
  std::fputc('\n', g_out);
  std::fflush(g_out);
}

LRESULT CALLBACK ViewerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA:
      WriteLine(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

// Without its window no line can reach it: said on standard error with the
// system's reason. Under Wine the usual one is a display that is not there
// (DISPLAY unset, or its X server gone), which Wine itself only says with
// its debug channels on.
int NoWindow(const char* what) {
  const DWORD error = GetLastError();
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                 nullptr);
  for (char* end = text + std::strlen(text); end > text && (end[-1] == '\n' || end[-1] == '\r'); --end) end[-1] = '\0';
  std::fprintf(stderr, "TraceViewer: %s (error %lu%s%s)", what, static_cast<unsigned long>(error), *text ? ": " : "",
               text);
  const char* display = std::getenv("DISPLAY");
  if (std::getenv("WINEPREFIX") || display)
    std::fprintf(stderr, "; under Wine: is DISPLAY (%s) an X server that runs and admits this user?",
                 display && *display ? display : "not set");
  std::fputc('\n', stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: TraceViewer.exe [FILE]\n");
    return 2;
  }
  if (argc == 2) {
    g_out = std::fopen(argv[1], "ab");
    if (!g_out) {
      std::fprintf(stderr, "TraceViewer: cannot open %s\n", argv[1]);
      return 1;
    }
  } else {
    // Plain "\n" line ends, so the lines read the same on Linux and Windows.
    _setmode(_fileno(stdout), _O_BINARY);
    g_out = stdout;
  }

  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ViewerProc;
  wc.hInstance = instance;
  wc.lpszClassName = "TMainFrame";
  if (!RegisterClassExA(&wc)) return NoWindow("cannot register its window class");
  // Top-level (the agent looks the viewer up with FindWindow) and hidden: the
  // lines are the output, the window is only their address.
  HWND hwnd = CreateWindowExA(0, "TMainFrame", "TRACE Window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              400, 300, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return NoWindow("cannot open its window");

  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  if (g_out != stdout) std::fclose(g_out);
  return 0;
}
