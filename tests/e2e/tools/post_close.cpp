// Posts the close message to a running agent, as an installer or an updater
// would. Exit code 0 when the window was found and the post went out.
#include <windows.h>

#include <cstdio>

int main() {
  HWND agent = FindWindowA("TMainForm", "Shelvar");
  if (!agent) {
    fprintf(stderr, "no agent window\n");
    return 2;
  }
  if (!PostMessageA(agent, 0xCF55, 0, 0)) {
    fprintf(stderr, "PostMessageA failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
