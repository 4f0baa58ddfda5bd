// The two references that the agent's idle cost under Wine is measured against.
//
//   floor.exe idle        a hidden window and a message loop, nothing else:
//                         what any Windows program costs under Wine by being there
//   floor.exe protocol KEY
//                         the discovery protocol's own work and nothing more:
//                         every 5 s the adapter list, a listening socket on the
//                         group, one sealed request per adapter from its own
//                         socket, a wait of up to one second for a datagram, which
//                         is opened; every 4 s the drive mask. It sleeps in
//                         between, so its cost is the design's floor.
//
// Both run until the close message (0xCF55) or WM_CLOSE reaches their window.
//
//   floor.exe calls       the price of each system call that the agent makes in
//                         its idle cycle: wall microseconds per call (under Wine
//                         the wineserver's round trip included), one line each,
//                         named as the agent's call census names them
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"

namespace {

constexpr UINT kCloseMessage = 0xCF55;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT_PTR kDriveTimer = 5;

bool g_protocol = false;
unsigned long g_cycles = 0, g_replies = 0;
volatile DWORD g_drives = 0;

std::vector<unsigned long> AdapterAddresses() {
  std::vector<unsigned long> out;
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return out;
  std::vector<unsigned char> buf(size);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
  if (GetAdaptersInfo(info, &size) != NO_ERROR) return out;
  for (; info; info = info->Next) {
    const unsigned long a = inet_addr(info->IpAddressList.IpAddress.String);
    if (a != INADDR_NONE && a != 0) out.push_back(a);
  }
  return out;
}

SOCKET GroupSocket(unsigned long iface) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(discovery::kPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  DWORD off = 0, ttl = discovery::kMulticastTtl;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&off), sizeof off);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
  in_addr ifaddr;
  ifaddr.s_addr = iface;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr), sizeof ifaddr);
  ip_mreq mreq = {};
  mreq.imr_multiaddr.s_addr = htonl(discovery::kGroupAddress);
  mreq.imr_interface.s_addr = iface;
  setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof mreq);
  return s;
}

void ReceiveCycle() {
  ++g_cycles;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) return;
  const std::vector<unsigned long> adapters = AdapterAddresses();
  SOCKET listener = GroupSocket(INADDR_ANY);
  if (listener != INVALID_SOCKET) {
    for (unsigned long a : adapters) {
      SOCKET s = GroupSocket(a);
      if (s == INVALID_SOCKET) continue;
      uint8_t message[kMessageSize];
      discovery::BuildRequest(message, false, 0);
      std::memcpy(plain_buf, message, sizeof message);
      EncryptPacket();
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(discovery::kPort);
      to.sin_addr.s_addr = htonl(discovery::kGroupAddress);
      sendto(s, reinterpret_cast<const char*>(cipher_buf), kDatagramSize, 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
      closesocket(s);
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval second = {1, 0};
    if (select(0, &readable, nullptr, nullptr, &second) > 0) {
      sockaddr_in from = {};
      int fromLen = sizeof from;
      if (recvfrom(listener, reinterpret_cast<char*>(cipher_buf), kDatagramSize, 0,
                   reinterpret_cast<sockaddr*>(&from), &fromLen) > 0) {
        DecryptPacket();
        if (discovery::Classify(plain_buf) == discovery::MessageKind::Reply) ++g_replies;
      }
    }
    closesocket(listener);
  }
  WSACleanup();
}

// Runs `call` until a quarter of a second has gone (at least 20 times) and
// prints its wall time per call.
template <typename Call>
void Price(const char* name, Call call) {
  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  unsigned long n = 0;
  do {
    for (int i = 0; i < 20; ++i) call();
    n += 20;
    QueryPerformanceCounter(&t1);
  } while ((t1.QuadPart - t0.QuadPart) * 4 < freq.QuadPart);
  std::printf("%-26s %10.2f\n", name, 1e6 * static_cast<double>(t1.QuadPart - t0.QuadPart) / freq.QuadPart / n);
}

int PriceCalls(HWND hwnd) {
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  volatile DWORD sink = 0;
  Price("FindWindow", [&] { sink = sink + (FindWindowA("TMainFrame", "TRACE Window") != nullptr); });
  Price("GetLogicalDrives", [&] { sink = sink + GetLogicalDrives(); });
  Price("FileExists", [&] { sink = sink + GetFileAttributesA(exe); });
  Price("GetModuleFileName", [&] { sink = sink + GetModuleFileNameA(nullptr, exe, sizeof exe); });
  Price("GetTickCount", [&] { sink = sink + GetTickCount(); });
  Price("GetAdaptersInfo", [&] { sink = sink + static_cast<DWORD>(AdapterAddresses().size()); });
  MSG msg;
  Price("PeekMessage", [&] { sink = sink + PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); });
  Price("MsgWaitForMultipleObjects", [&] { sink = sink + MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT); });
  Price("SendMessage to itself", [&] { sink = sink + static_cast<DWORD>(SendMessageA(hwnd, WM_NULL, 0, 0)); });
  Price("wsa.startup+cleanup", [&] {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) == 0) WSACleanup();
  });
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) return 1;
  // A group socket as the cycle makes it: open, five options, bind, close.
  Price("group socket (open..close)", [&] {
    SOCKET s = GroupSocket(INADDR_ANY);
    if (s != INVALID_SOCKET) closesocket(s);
  });
  SOCKET s = GroupSocket(INADDR_ANY);
  if (s == INVALID_SOCKET) return 1;
  Price("sock.select (no wait)", [&] {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval none = {0, 0};
    sink = sink + select(0, &readable, nullptr, nullptr, &none);
  });
  closesocket(s);
  WSACleanup();
  return 0;
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam == kPollTimer) ReceiveCycle();
      if (wParam == kDriveTimer) g_drives = GetLogicalDrives();
      return 0;
    case kCloseMessage:
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "protocol" && argc > 2 && std::strlen(argv[2]) == 32) {
    g_protocol = true;
    Settings().packet_key = argv[2];
  } else if (mode != "idle" && mode != "calls") {
    std::fprintf(stderr, "usage: floor.exe idle | floor.exe protocol KEY (32 characters) | floor.exe calls\n");
    return 2;
  }
  WNDCLASSA wc = {};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = g_protocol ? "ShelvarProtocolFloor" : "ShelvarIdleFloor";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowA(wc.lpszClassName, wc.lpszClassName, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                            wc.hInstance, nullptr);
  if (!hwnd) return 1;
  if (mode == "calls") return PriceCalls(hwnd);
  if (g_protocol) {
    SetTimer(hwnd, kPollTimer, 5000, nullptr);
    SetTimer(hwnd, kDriveTimer, 4000, nullptr);
  }
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  if (g_protocol) std::printf("cycles %lu replies %lu\n", g_cycles, g_replies);
  return 0;
}
