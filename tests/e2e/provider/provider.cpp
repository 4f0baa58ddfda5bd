// A network provider for the end-to-end tests, loaded by Wine's mpr in every
// process of the test prefix. It stands in for a real file-sharing redirector:
// a connect makes the drive letter appear through Wine's mount manager, pointing
// at a directory that the test prepared for the remote path, and a cancel makes
// it disappear again. The test steers it with a plain text file and reads back
// a log of every call.
//
// Configuration, read anew on every call so that a test can change it while
// the agent runs (file named by the value ConfigFile of the provider's key):
//   \\host\share <TAB> code <TAB> unix directory    connect answer for that path
//   cancel <TAB> X: <TAB> code                       cancel answer for that letter
// A path with no line answers ERROR_BAD_NET_NAME; code 0 maps the directory.
// A code written as "66+mapped" maps the directory and still answers 66: a
// redirector that fails half-way, leaving a letter behind for the caller to undo.
//   \\host\share <TAB> smb                            a real SMB connect
//   helper <TAB> port                                 where the SMB helper listens
// "smb" hands the connect (letter, path, user name, password) to the SMB helper
// (tests/e2e/smb_helper) on 127.0.0.1: it asks the real server, answers the code
// Windows would, and on success names the folder where it mounted the share.
// Every cancel asks the helper first whether the letter is one of its mounts.
//
// Log (file named by the value LogFile), one line per call, each starting with
// the tick count in milliseconds; passwords are never written, only whether one
// was given.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <winnetwk.h>
// mingw's header declares the entry points without C linkage.
extern "C" {
#include <npapi.h>
}

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t kProviderKey[] = L"System\\CurrentControlSet\\Services\\ShelvarTestNP\\NetworkProvider";

// Wine's own extension of the mount manager: the same request that winecfg
// uses to add a drive for a Unix directory.
constexpr DWORD kIoctlDefineUnixDrive = CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr DWORD kIoctlQueryUnixDrive = CTL_CODE('m', 33, METHOD_BUFFERED, FILE_READ_ACCESS);

struct MountmgrUnixDrive {
  ULONG size;
  ULONG type;
  ULONG fs_type;
  DWORD serial;
  ULONGLONG unix_dev;
  WCHAR letter;
  USHORT mount_point_offset;
  USHORT device_offset;
  USHORT label_offset;
};

std::wstring ReadSetting(const wchar_t* name) {
  wchar_t buf[MAX_PATH] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kProviderKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::wstring();
  return buf;
}

std::string Narrow(const wchar_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

void Log(const std::string& line) {
  std::wstring path = ReadSetting(L"LogFile");
  if (path.empty()) return;
  // Every process of the prefix appends here; one write per line keeps lines whole.
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  char tick[32];
  snprintf(tick, sizeof(tick), "t=%llu ", static_cast<unsigned long long>(GetTickCount64()));
  std::string text = tick + line + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

std::vector<std::vector<std::string>> ReadConfig() {
  std::vector<std::vector<std::string>> rows;
  std::wstring path = ReadSetting(L"ConfigFile");
  if (path.empty()) return rows;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return rows;
  char line[1024];
  while (fgets(line, sizeof(line), f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = s.find('\t', start);
      fields.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() >= 2) rows.push_back(fields);
  }
  fclose(f);
  return rows;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

int HelperPort() {
  for (const auto& row : ReadConfig())
    if (row[0] == "helper") return atoi(row[1].c_str());
  return 0;
}

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One request to the SMB helper: the fields hex-encoded on one line (the
// password can hold any character), the answer's tab-separated fields back.
// An unreachable helper answers ERROR_NO_NETWORK.
std::vector<std::string> AskHelper(const std::vector<std::string>& fields) {
  const int port = HelperPort();
  if (port <= 0) return {std::to_string(WN_NO_NETWORK)};
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {std::to_string(WN_NO_NETWORK)};
  std::vector<std::string> answer = {std::to_string(WN_NO_NETWORK)};
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The helper asks the server and mounts: allow it the time a slow server takes.
    DWORD ms = 60000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::string line;
      for (const auto& f : fields) line += (line.empty() ? "" : "\t") + Hex(f);
      line += "\n";
      std::string reply;
      if (send(s, line.data(), static_cast<int>(line.size()), 0) == static_cast<int>(line.size())) {
        char buf[1024];
        int n;
        while (reply.find('\n') == std::string::npos && (n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
      }
      if (!reply.empty() && reply.find('\n') != std::string::npos) {
        reply.erase(reply.find('\n'));
        answer.clear();
        size_t start = 0;
        for (;;) {
          const size_t tab = reply.find('\t', start);
          answer.push_back(reply.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
          if (tab == std::string::npos) break;
          start = tab + 1;
        }
      }
    }
    closesocket(s);
  }
  WSACleanup();
  return answer;
}

HANDLE OpenMountManager() {
  return CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Defines (DRIVE_REMOTE with a directory) or removes (DRIVE_NO_ROOT_DIR) a
// letter for every process at once; the dosdevices symlink alone would only
// show in GetLogicalDrives after a server restart.
bool DefineDrive(wchar_t letter, ULONG type, const std::string& unixDir) {
  HANDLE mgr = OpenMountManager();
  if (mgr == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buf(sizeof(MountmgrUnixDrive) + unixDir.size() + 1, 0);
  auto* in = reinterpret_cast<MountmgrUnixDrive*>(buf.data());
  in->size = static_cast<ULONG>(buf.size());
  in->type = type;
  in->letter = static_cast<WCHAR>(towlower(letter));
  if (!unixDir.empty()) {
    in->mount_point_offset = sizeof(MountmgrUnixDrive);
    memcpy(buf.data() + sizeof(MountmgrUnixDrive), unixDir.c_str(), unixDir.size() + 1);
  }
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(mgr, kIoctlDefineUnixDrive, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                            &returned, nullptr);
  CloseHandle(mgr);
  return ok != FALSE;
}

ULONG DriveType(wchar_t letter) {
  HANDLE mgr = OpenMountManager();
  if (mgr == INVALID_HANDLE_VALUE) return DRIVE_UNKNOWN;
  MountmgrUnixDrive in = {};
  in.letter = static_cast<WCHAR>(towlower(letter));
  std::vector<char> out(4096, 0);
  DWORD returned = 0;
  ULONG type = DRIVE_NO_ROOT_DIR;
  if (DeviceIoControl(mgr, kIoctlQueryUnixDrive, &in, sizeof(in), out.data(), static_cast<DWORD>(out.size()),
                      &returned, nullptr))
    type = reinterpret_cast<MountmgrUnixDrive*>(out.data())->type;
  CloseHandle(mgr);
  return type;
}

bool IsDriveText(const wchar_t* name) {
  return name && iswalpha(name[0]) && name[1] == L':' && name[2] == 0;
}

DWORD AddConnection(LPNETRESOURCEW res, LPWSTR password, LPWSTR user, DWORD flags, const char* entry) {
  const wchar_t* local = res ? res->lpLocalName : nullptr;
  const wchar_t* remote = res ? res->lpRemoteName : nullptr;
  const std::string remoteText = remote ? Narrow(remote) : std::string();
  DWORD result = WN_BAD_NETNAME;
  bool mapAnyway = false, smb = false;
  std::string dir;
  for (const auto& row : ReadConfig()) {
    if (row.size() >= 2 && SameText(row[0], remoteText)) {
      smb = row[1] == "smb";
      result = smb ? WN_SUCCESS : static_cast<DWORD>(strtoul(row[1].c_str(), nullptr, 10));
      mapAnyway = row[1].find("+mapped") != std::string::npos;
      dir = row.size() >= 3 ? row[2] : std::string();
      break;
    }
  }
  if (mapAnyway && IsDriveText(local) && !dir.empty()) DefineDrive(local[0], DRIVE_REMOTE, dir);
  if (smb && !IsDriveText(local)) {
    // The helper mounts for a drive letter only; a deviceless connect is not needed here.
    result = WN_BAD_LOCALNAME;
  } else if (smb && !(GetLogicalDrives() & (1u << (towupper(local[0]) - L'A')))) {
    const std::vector<std::string> answer =
        AskHelper({"connect", Narrow(local), remoteText, user ? Narrow(user) : std::string(),
                   password ? Narrow(password) : std::string()});
    result = static_cast<DWORD>(strtoul(answer[0].c_str(), nullptr, 10));
    if (result == WN_SUCCESS) dir = answer.size() >= 2 ? answer[1] : std::string();
    if (result == WN_SUCCESS && (dir.empty() || !DefineDrive(local[0], DRIVE_REMOTE, dir))) {
      AskHelper({"cancel", Narrow(local), "1"});
      result = WN_NO_NETWORK;
    }
  } else if (result == WN_SUCCESS && local && local[0]) {
    if (!IsDriveText(local)) {
      result = WN_BAD_LOCALNAME;
    } else if (GetLogicalDrives() & (1u << (towupper(local[0]) - L'A'))) {
      result = WN_ALREADY_CONNECTED;
    } else if (dir.empty() || !DefineDrive(local[0], DRIVE_REMOTE, dir)) {
      result = WN_NO_NETWORK;
    }
  }
  char line[1024];
  snprintf(line, sizeof(line), "%s local=%s remote=%s user=%s password=%s flags=0x%lx result=%lu", entry,
           Narrow(local).c_str(), Narrow(remote).c_str(), Narrow(user).c_str(),
           password ? (password[0] ? "given" : "empty") : "null", static_cast<unsigned long>(flags),
           static_cast<unsigned long>(result));
  Log(line);
  return result;
}

}  // namespace

extern "C" {

DWORD APIENTRY NPGetCaps(DWORD index) {
  switch (index) {
    case WNNC_SPEC_VERSION:
      return WNNC_SPEC_VERSION51;
    case WNNC_NET_TYPE:
      return WNNC_NET_SMB;
    case WNNC_DRIVER_VERSION:
      return 1;
    case WNNC_CONNECTION:
      return WNNC_CON_ADDCONNECTION | WNNC_CON_ADDCONNECTION3 | WNNC_CON_CANCELCONNECTION;
    case WNNC_START:
      return 1;
    default:
      return 0;
  }
}

DWORD APIENTRY NPAddConnection3(HWND, LPNETRESOURCEW res, LPWSTR password, LPWSTR user, DWORD flags) {
  return AddConnection(res, password, user, flags, "NPAddConnection3");
}

DWORD APIENTRY NPAddConnection(LPNETRESOURCEW res, LPWSTR password, LPWSTR user) {
  return AddConnection(res, password, user, 0, "NPAddConnection");
}

DWORD APIENTRY NPCancelConnection(LPWSTR name, BOOL force) {
  DWORD result = WN_NOT_CONNECTED;
  const std::string nameText = Narrow(name);
  bool configured = false;
  for (const auto& row : ReadConfig()) {
    if (row.size() >= 3 && row[0] == "cancel" && SameText(row[1], nameText)) {
      result = static_cast<DWORD>(strtoul(row[2].c_str(), nullptr, 10));
      configured = true;
      break;
    }
  }
  DWORD helper = WN_NOT_CONNECTED;
  if (IsDriveText(name) && !configured && HelperPort() > 0)
    helper = static_cast<DWORD>(strtoul(AskHelper({"cancel", nameText, force ? "1" : "0"})[0].c_str(), nullptr, 10));
  if (helper != WN_NOT_CONNECTED && helper != WN_SUCCESS) {
    // The mount stays (files open, or the helper is gone): so does the letter.
    result = helper;
  } else if (IsDriveText(name) && (!configured || result == WN_SUCCESS)) {
    // Only letters this provider made are network drives; C: and Z: are not ours.
    if (DriveType(name[0]) == DRIVE_REMOTE)
      result = DefineDrive(name[0], DRIVE_NO_ROOT_DIR, std::string()) ? WN_SUCCESS : WN_NO_NETWORK;
    else if (!configured)
      result = WN_NOT_CONNECTED;
  }
  char line[256];
  snprintf(line, sizeof(line), "NPCancelConnection name=%s force=%d result=%lu", nameText.c_str(), force ? 1 : 0,
           static_cast<unsigned long>(result));
  Log(line);
  return result;
}

}  // extern "C"
