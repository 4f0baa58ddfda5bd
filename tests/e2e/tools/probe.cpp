// What the end-to-end scenarios need to see or do from inside the Wine session:
//   probe drives                 prints the existing drive letters, as "C Y Z"
//   probe connect X: REMOTE [USER PASSWORD]  connects as the agent does (flags 0x11)
//   probe cancel X: [noforce]    cancels a connection as a user would (net use X: /delete),
//                                with "noforce" refused while files are open
//   probe read X:\FILE           prints the first line of a file on a drive
//   probe write X:\FILE N [MS]   writes lines "line 1".."line N" through one open
//                                handle, MS milliseconds apart; prints the lines
//                                written, exit 1 at the first failed write
//   probe window CLASS TITLE     prints "present" (exit code 0) or "absent" (exit
//                                code 1) for such a top-level window
//   probe send MSG WPARAM        sends a message to the agent's window, as Windows
//                                would (a resume: 0x218 0x12); exit 1 without one
//   probe key HKCU\PATH [NAME]   prints "present" or "absent" for the key, or for
//                                its value NAME (HKCU or HKLM); exit code 1 and
//                                nothing printed when the registry could not be
//                                read, so that a check never takes a failed read
//                                for an absent key
#include <windows.h>
#include <winnetwk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "drives") == 0) {
    DWORD mask = GetLogicalDrives();
    const char* sep = "";
    for (int b = 0; b < 26; ++b) {
      if (mask & (1u << b)) {
        printf("%s%c", sep, 'A' + b);
        sep = " ";
      }
    }
    printf("\n");
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "connect") == 0) {
    NETRESOURCEA res = {};
    res.dwType = RESOURCETYPE_DISK;
    res.lpLocalName = argv[2];
    res.lpRemoteName = argv[3];
    DWORD rc = WNetAddConnection2A(&res, argc >= 6 ? argv[5] : nullptr, argc >= 5 ? argv[4] : nullptr,
                                   CONNECT_UPDATE_PROFILE | CONNECT_PROMPT);
    printf("%lu\n", rc);
    return rc == NO_ERROR ? 0 : 1;
  }
  if (argc >= 3 && strcmp(argv[1], "cancel") == 0) {
    const BOOL force = !(argc >= 4 && strcmp(argv[3], "noforce") == 0);
    DWORD rc = WNetCancelConnection2A(argv[2], CONNECT_UPDATE_PROFILE, force);
    printf("%lu\n", rc);
    return rc == NO_ERROR ? 0 : 1;
  }
  // The user's own hand between two of the agent's ticks: cancel a letter and
  // at once map it to another share, remembered in the profile.
  if (argc >= 4 && strcmp(argv[1], "remap") == 0) {
    WNetCancelConnection2A(argv[2], CONNECT_UPDATE_PROFILE, TRUE);
    NETRESOURCEA res = {};
    res.dwType = RESOURCETYPE_DISK;
    res.lpLocalName = argv[2];
    res.lpRemoteName = argv[3];
    DWORD rc = WNetAddConnection2A(&res, nullptr, nullptr, CONNECT_UPDATE_PROFILE);
    printf("%lu\n", rc);
    return rc == NO_ERROR ? 0 : 1;
  }
  // A log-off as the session sends it: the query, then the end, both sent
  // (not posted), so they reach the agent inside its waits.
  if (argc >= 2 && strcmp(argv[1], "logoff") == 0) {
    HWND agent = FindWindowA("TMainForm", "Shelvar");
    if (!agent) return 2;
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(agent, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
    SendMessageTimeoutA(agent, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer);
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "read") == 0) {
    FILE* f = fopen(argv[2], "rb");
    if (!f) return 1;
    char line[512] = {};
    if (fgets(line, sizeof(line), f)) fputs(line, stdout);
    fclose(f);
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "write") == 0) {
    HANDLE f = CreateFileA(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      printf("0 open error %lu\n", GetLastError());
      return 1;
    }
    const long count = atol(argv[3]);
    const DWORD pause = argc >= 5 ? static_cast<DWORD>(atol(argv[4])) : 0;
    long done = 0;
    for (long i = 1; i <= count; ++i) {
      char line[32];
      const int n = snprintf(line, sizeof line, "line %ld\n", i);
      DWORD written = 0;
      if (!WriteFile(f, line, n, &written, nullptr) || written != static_cast<DWORD>(n)) break;
      done = i;
      if (pause) Sleep(pause);
    }
    const BOOL closed = CloseHandle(f);
    printf("%ld%s\n", done, closed ? "" : " close failed");
    return done == count && closed ? 0 : 1;
  }
  if (argc >= 4 && strcmp(argv[1], "send") == 0) {
    HWND agent = FindWindowA("TMainForm", "Shelvar");
    if (!agent) return 1;
    const UINT msg = static_cast<UINT>(strtoul(argv[2], nullptr, 0));
    const WPARAM wParam = static_cast<WPARAM>(strtoul(argv[3], nullptr, 0));
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(agent, msg, wParam, 0, SMTO_NORMAL, 5000, &result)) return 1;
    printf("%lu\n", static_cast<unsigned long>(result));
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "window") == 0) {
    const bool present = FindWindowA(argv[2], argv[3]) != nullptr;
    printf(present ? "present\n" : "absent\n");
    return present ? 0 : 1;
  }
  if (argc >= 3 && strcmp(argv[1], "key") == 0) {
    const char* path = argv[2];
    HKEY root = nullptr;
    if (strncmp(path, "HKCU\\", 5) == 0) {
      root = HKEY_CURRENT_USER;
    } else if (strncmp(path, "HKLM\\", 5) == 0) {
      root = HKEY_LOCAL_MACHINE;
    } else {
      fprintf(stderr, "probe key: the path starts with HKCU\\ or HKLM\\\n");
      return 2;
    }
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(root, path + 5, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS && argc >= 4) {
      rc = RegQueryValueExA(key, argv[3], nullptr, nullptr, nullptr, nullptr);
      RegCloseKey(key);
    } else if (rc == ERROR_SUCCESS) {
      RegCloseKey(key);
    }
    if (rc == ERROR_SUCCESS) {
      printf("present\n");
      return 0;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
      printf("absent\n");
      return 0;
    }
    fprintf(stderr, "probe key: the registry answered %ld\n", rc);
    return 1;
  }
  fprintf(stderr, "usage: probe drives | connect X: REMOTE [USER PASSWORD] | cancel X: [noforce] | remap X: REMOTE | "
                  "logoff | read X:\\FILE | write X:\\FILE N [MS] | window CLASS TITLE | send MSG WPARAM | key HKCU\\PATH [NAME]\n");
  return 2;
}
