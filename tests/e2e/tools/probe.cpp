// What the end-to-end scenarios need to see or do from inside the Wine session:
//   probe drives                 prints the existing drive letters, as "C Y Z"
//   probe connect X: REMOTE [USER PASSWORD]  connects as the agent does (flags 0x11)
//   probe cancel X: [noforce]    cancels a connection as a user would (net use X: /delete),
//                                with "noforce" refused while files are open
//   probe read X:\FILE           prints the first line of a file on a drive
//   probe write X:\FILE N [MS]   writes lines "line 1".."line N" through one open
//                                handle, MS milliseconds apart; prints the lines
//                                written, exit 1 at the first failed write
//   probe window CLASS TITLE     exit code 0 when such a top-level window exists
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
  if (argc >= 4 && strcmp(argv[1], "window") == 0) {
    return FindWindowA(argv[2], argv[3]) ? 0 : 1;
  }
  fprintf(stderr, "usage: probe drives | connect X: REMOTE [USER PASSWORD] | cancel X: [noforce] | read X:\\FILE | write X:\\FILE N [MS] | window CLASS TITLE\n");
  return 2;
}
