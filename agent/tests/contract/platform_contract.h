// The promises of the seam that the agent's order rules rest on, written once
// and run twice: against the scripted fake natively (tests/unit) and against
// the Win32 backend under Wine (tests/wine). A body here sees only the seam and
// a World, which does the few things the seam cannot: let time pass without
// looking at the queue, put a registry value of any type, make a datagram
// arrive, and name the adapter the session has.
//
// Where Windows, Wine and the fake part ways, the case says so.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/codes.h"
#include "platform/forms.h"
#include "platform/platform.h"

namespace contract {

class World {
 public:
  virtual ~World() = default;
  virtual platform::Platform& Os() = 0;
  // Lets ms pass without a look at the message queue (the fake moves its
  // clock; Windows sleeps).
  virtual void Pass(uint32_t ms) = 0;
  // Puts a value of any type under HKCU\path, creating the key; for the string
  // types bytes are the text without its final NUL.
  virtual void PutValue(const std::string& path, const std::string& name, uint32_t type,
                        const std::string& bytes) = 0;
  virtual void DeleteKey(const std::string& path) = 0;
  // The local port a bound socket of the seam holds.
  virtual uint16_t PortOf(platform::Socket s) = 0;
  // Makes bytes arrive as one datagram at 127.0.0.1:port; the sender's address.
  virtual uint32_t Arrive(const std::vector<uint8_t>& bytes, uint16_t port) = 0;
  // The address and mask of the adapter the session has.
  virtual platform::AdapterAddress SessionAdapter() = 0;
  // A registry path below HKCU unique to this run.
  virtual std::string UniqueKey(const std::string& what) = 0;
};

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kWmApp = 0x8000;

struct Seen {
  platform::Message m;
  uint32_t at;  // ms since the pump began
};

// Takes every message off the queue for ms, without dispatching, waiting for
// the next one in between: the shape of the agent's discarding wait.
inline std::vector<Seen> Pump(platform::Platform& os, uint32_t ms) {
  std::vector<Seen> seen;
  const uint32_t start = os.GetTickCount();
  for (;;) {
    const uint32_t elapsed = os.GetTickCount() - start;
    if (elapsed >= ms) break;
    platform::Message m;
    if (os.PeekMessageRemove(m)) {
      seen.push_back({m, elapsed});
      continue;
    }
    os.WaitForMessage(ms - elapsed);
  }
  return seen;
}

inline std::vector<uint32_t> TimerTimes(const std::vector<Seen>& seen, uint32_t id) {
  std::vector<uint32_t> at;
  for (const Seen& s : seen)
    if (s.m.msg == sv::kWmTimer && s.m.wParam == id) at.push_back(s.at);
  return at;
}

// A main window whose procedure records what it is given.
struct Window {
  platform::Platform& os;
  std::vector<platform::Message> got;
  platform::WindowHandle hwnd = 0;
  explicit Window(platform::Platform& p) : os(p) {
    hwnd = os.CreateMainWindow("ShelvarContract", "Shelvar contract", [this](platform::Message& m) { got.push_back(m); });
  }
  ~Window() { os.DestroyMainWindow(hwnd); }
  bool Got(uint32_t msg) const {
    for (const auto& m : got)
      if (m.msg == msg) return true;
    return false;
  }
};

// ---------------------------------------------------------------- timers

// A timer ticks at its interval while the queue is read; killed, it stops.
inline void TimerTicksAtItsIntervalUntilKilled(World& w) {
  Window win(w.Os());
  ASSERT_NE(win.hwnd, 0u);
  w.Os().SetTimer(win.hwnd, 7, 100);
  const std::vector<uint32_t> ticks = TimerTimes(Pump(w.Os(), 1050), 7);
  // Windows rounds up to its timer resolution (about 16 ms) and Wine may run
  // late under load: 8 to 10 ticks; the fake gives exactly 10.
  EXPECT_GE(ticks.size(), 8u);
  EXPECT_LE(ticks.size(), 10u);
  ASSERT_FALSE(ticks.empty());
  EXPECT_GE(ticks.front(), 90u) << "the first tick comes one interval after the start, not at once";
  w.Os().KillTimer(win.hwnd, 7);
  EXPECT_TRUE(TimerTimes(Pump(w.Os(), 300), 7).empty());
}

// Setting a running timer again starts its countdown afresh: that is why the
// form kit never sets a timer that is already on (a 4 s timer set every 3 s
// would never tick).
inline void TimerSetAgainStartsItsCountdownAfresh(World& w) {
  {
    Window win(w.Os());
    w.Os().SetTimer(win.hwnd, 8, 300);
    EXPECT_TRUE(TimerTimes(Pump(w.Os(), 200), 8).empty());
    w.Os().SetTimer(win.hwnd, 8, 300);
    const std::vector<uint32_t> ticks = TimerTimes(Pump(w.Os(), 600), 8);
    ASSERT_FALSE(ticks.empty());
    EXPECT_GE(ticks.front(), 250u) << "the tick came on the first countdown";
    w.Os().KillTimer(win.hwnd, 8);
  }
  // Through the form kit: enabling a running timer leaves it alone.
  struct Form : vcl::TForm {
    vcl::TTimer timer{*this, 9, 300, true};
    Form() : vcl::TForm("ShelvarContractForm", "Shelvar contract form") {}
  } form;
  EXPECT_TRUE(TimerTimes(Pump(w.Os(), 200), 9).empty());
  form.timer.SetEnabled(true);
  const std::vector<uint32_t> formTicks = TimerTimes(Pump(w.Os(), 250), 9);
  ASSERT_FALSE(formTicks.empty()) << "enabling a running timer restarted it";
  EXPECT_LE(formTicks.front(), 150u);
}

// A timer that falls due while nobody reads the queue leaves one tick, not one
// per interval: the discarding wait never sees a pile of them.
inline void TimerTicksDoNotPileUp(World& w) {
  Window win(w.Os());
  w.Os().SetTimer(win.hwnd, 10, 50);
  w.Pass(600);
  const std::vector<uint32_t> ticks = TimerTimes(Pump(w.Os(), 20), 10);
  EXPECT_EQ(ticks.size(), 1u);
  w.Os().KillTimer(win.hwnd, 10);
}

// ---------------------------------------------------------------- posts and sends

// A post to the window reaches its procedure; a post to window 0 becomes a
// thread message that the loop takes and no procedure ever sees.
inline void PostToNoWindowNeverReachesTheProcedure(World& w) {
  Window win(w.Os());
  w.Os().PostMessage(win.hwnd, kWmApp + 1, 11, 12);
  w.Os().PostMessage(0, kWmApp + 2, 0, 0);
  w.Os().PostQuitMessage();
  w.Os().RunMessageLoop();
  ASSERT_TRUE(win.Got(kWmApp + 1));
  for (const auto& m : win.got)
    if (m.msg == kWmApp + 1) {
      EXPECT_EQ(m.hwnd, win.hwnd);
      EXPECT_EQ(m.wParam, 11u);
      EXPECT_EQ(m.lParam, 12);
    }
  EXPECT_FALSE(win.Got(kWmApp + 2));

  // Read from the queue, it is there, with no window.
  w.Os().PostMessage(0, kWmApp + 3, 0, 0);
  platform::Message m;
  ASSERT_TRUE(w.Os().PeekMessageRemove(m));
  EXPECT_EQ(m.msg, kWmApp + 3);
  EXPECT_EQ(m.hwnd, 0u);
}

// A send to no window is not delivered, and a window that does not exist is
// not found.
inline void SendToNoWindowFails(World& w) {
  const uint8_t line[4] = {'a', 'b', 'c', 0};
  EXPECT_FALSE(w.Os().SendCopyData(0, line, sizeof line, 100));
  platform::CopyData tagged;
  tagged.tag = 0x53565052;
  tagged.bytes = "abc";
  intptr_t answer = 7;
  EXPECT_FALSE(w.Os().SendCopyDataTagged(0, tagged, 100, answer));
  EXPECT_EQ(w.Os().FindWindow("ShelvarContractNoSuchClass", "no such window"), 0u);
}

// ---------------------------------------------------------------- the discarding wait

// The wait wakes at once for a queued message and sleeps its full time on an
// empty queue.
inline void WaitWakesForAMessageAndSleepsOtherwise(World& w) {
  Window win(w.Os());
  platform::Platform& os = w.Os();
  os.PostMessage(win.hwnd, kWmApp + 4, 0, 0);
  uint32_t t0 = os.GetTickCount();
  os.WaitForMessage(1000);
  EXPECT_LT(os.GetTickCount() - t0, 200u);
  platform::Message m;
  ASSERT_TRUE(os.PeekMessageRemove(m));
  EXPECT_EQ(m.msg, kWmApp + 4);

  t0 = os.GetTickCount();
  os.WaitForMessage(300);
  const uint32_t slept = os.GetTickCount() - t0;
  // Windows' tick count moves in steps of about 16 ms.
  EXPECT_GE(slept, 280u);
  EXPECT_LT(slept, 1000u);
}

// ---------------------------------------------------------------- registry

inline void RegistryTypesAndMissingValues(World& w) {
  platform::Platform& os = w.Os();
  const std::string path = w.UniqueKey("types");
  platform::KeyHandle key = 0;
  EXPECT_EQ(os.RegOpenKey(path, false, key), sv::kErrorFileNotFound) << "a missing key opens only with create";
  ASSERT_EQ(os.RegOpenKey(path, true, key), sv::kNoError);
  uint32_t type = 0;
  std::string data;
  EXPECT_EQ(os.RegQueryValue(key, "missing", type, data), sv::kErrorFileNotFound);
  ASSERT_EQ(os.RegSetString(key, "text", "Z:Y:"), sv::kNoError);
  ASSERT_EQ(os.RegQueryValue(key, "text", type, data), sv::kNoError);
  EXPECT_EQ(type, sv::kRegSz);
  EXPECT_EQ(data, "Z:Y:") << "text comes back without its final NUL";
  ASSERT_EQ(os.RegSetString(key, "empty", ""), sv::kNoError);
  ASSERT_EQ(os.RegQueryValue(key, "empty", type, data), sv::kNoError);
  EXPECT_EQ(type, sv::kRegSz);
  EXPECT_EQ(data, "");
  os.RegCloseKey(key);

  w.PutValue(path, "dword", sv::kRegDword, std::string("\x01\x00\x00\x00", 4));
  w.PutValue(path, "expand", sv::kRegExpandSz, "%TEMP%\\x");
  ASSERT_EQ(os.RegOpenKey(path, false, key), sv::kNoError);
  ASSERT_EQ(os.RegQueryValue(key, "dword", type, data), sv::kNoError);
  EXPECT_EQ(type, sv::kRegDword);
  EXPECT_EQ(data, std::string("\x01\x00\x00\x00", 4));
  ASSERT_EQ(os.RegQueryValue(key, "expand", type, data), sv::kNoError);
  EXPECT_EQ(type, sv::kRegExpandSz);
  EXPECT_EQ(data, "%TEMP%\\x") << "read as stored, not expanded";
  os.RegCloseKey(key);

  // As the agent reads them.
  vcl::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\" + path, false));
  std::string text;
  EXPECT_EQ(reg.ReadText("text", text), vcl::TRegistry::Read::Ok);
  EXPECT_EQ(reg.ReadText("expand", text), vcl::TRegistry::Read::Ok);
  EXPECT_EQ(reg.ReadText("dword", text), vcl::TRegistry::Read::WrongType);
  EXPECT_EQ(reg.ReadText("missing", text), vcl::TRegistry::Read::Missing);
  reg.CloseKey();
  w.DeleteKey(path);
}

// Bytes sealed for the user open again to the same bytes, and show none of
// them; what was not sealed does not open. A binary value keeps every byte.
inline void SealedBytesInABinaryValue(World& w) {
  platform::Platform& os = w.Os();
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0xA0 + i);
  const std::string clear = "\x01" + key + std::string(1, '\0') + "Family box";
  std::string sealed, opened;
  ASSERT_TRUE(os.ProtectData(clear, sealed));
  EXPECT_EQ(sealed.find(key), std::string::npos) << "the key in clear inside the sealed bytes";
  EXPECT_EQ(sealed.find("Family box"), std::string::npos);
  ASSERT_TRUE(os.UnprotectData(sealed, opened));
  EXPECT_EQ(opened, clear);
  EXPECT_FALSE(os.UnprotectData("never sealed", opened));
  EXPECT_EQ(opened, "");

  const std::string path = w.UniqueKey("sealed");
  platform::KeyHandle handle = 0;
  ASSERT_EQ(os.RegOpenKey(path, true, handle), sv::kNoError);
  EXPECT_EQ(os.RegSetBinary(handle, "pairings", sealed), sv::kNoError);
  os.RegCloseKey(handle);
  vcl::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\" + path, false));
  std::string stored;
  uint32_t type = 0;
  ASSERT_EQ(reg.ReadBytes("pairings", stored, type), sv::kNoError);
  EXPECT_EQ(type, sv::kRegBinary);
  EXPECT_EQ(stored, sealed) << "binary bytes, zeros and all, as written";
  EXPECT_EQ(reg.ReadBytes("missing", stored, type), sv::kErrorFileNotFound);
  reg.CloseKey();
  w.DeleteKey(path);
  EXPECT_FALSE(os.ComputerName().empty());
}

// ---------------------------------------------------------------- the receive buffer

// One datagram per read, with its sender: a short one whole, an oversize one
// cut to the buffer, and nothing queued means a time-out.
inline void ReceiveShortAndOversizeDatagrams(World& w) {
  platform::Platform& os = w.Os();
  ASSERT_TRUE(os.SocketsStartup());
  const platform::Socket rx = os.UdpSocket();
  ASSERT_NE(rx, platform::kInvalidSocket);
  ASSERT_TRUE(os.Bind(rx, kLoopback, 0));
  const uint16_t port = w.PortOf(rx);
  EXPECT_EQ(os.WaitReadable(rx, 50), 0);

  std::vector<uint8_t> shortOne(100), oversize(5000);
  for (size_t i = 0; i < shortOne.size(); ++i) shortOne[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < oversize.size(); ++i) oversize[i] = static_cast<uint8_t>(i * 7 + 3);

  uint8_t buf[4096];
  uint32_t from = 0;
  uint32_t sender = w.Arrive(shortOne, port);
  ASSERT_EQ(os.WaitReadable(rx, 3000), 1);
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  EXPECT_EQ(os.RecvFrom(rx, buf, sizeof buf, from), 100);
  EXPECT_EQ(from, sender);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 100), shortOne);
  EXPECT_EQ(buf[100], 0xEE) << "nothing written beyond the datagram";

  sender = w.Arrive(oversize, port);
  ASSERT_EQ(os.WaitReadable(rx, 3000), 1);
  from = 0;
  // Windows reports WSAEMSGSIZE for a datagram larger than the buffer and
  // still fills the buffer; the backend turns that into the first 4096 bytes.
  EXPECT_EQ(os.RecvFrom(rx, buf, sizeof buf, from), 4096);
  EXPECT_EQ(from, sender);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), std::vector<uint8_t>(oversize.begin(), oversize.begin() + 4096));
  EXPECT_EQ(os.WaitReadable(rx, 50), 0) << "the rest of the oversize datagram is gone, not a second datagram";

  os.CloseSocket(rx);
  os.SocketsCleanup();
}

// The note of a waiting datagram: none while nothing arrives, one when a
// datagram does, and another after a read that leaves one waiting. The agent
// keeps its group socket open between polls on this promise alone.
inline void ReadableNoteComesWithADatagramAndAfterAReadThatLeavesMore(World& w) {
  platform::Platform& os = w.Os();
  Window win(os);
  ASSERT_TRUE(os.SocketsStartup());
  const platform::Socket rx = os.UdpSocket();
  ASSERT_NE(rx, platform::kInvalidSocket);
  ASSERT_TRUE(os.Bind(rx, kLoopback, 0));
  const uint16_t port = w.PortOf(rx);
  const uint32_t note = kWmApp + 6;
  ASSERT_TRUE(os.NotifyReadable(rx, win.hwnd, note));
  auto notes = [&](uint32_t ms) {
    size_t n = 0;
    for (const Seen& s : Pump(os, ms)) n += s.m.msg == note && s.m.hwnd == win.hwnd;
    return n;
  };
  EXPECT_EQ(notes(300), 0u) << "a note with nothing there";
  w.Arrive({1, 2, 3}, port);
  EXPECT_GE(notes(500), 1u);
  w.Arrive({4, 5, 6}, port);
  notes(300);
  uint8_t buf[16];
  uint32_t from = 0;
  EXPECT_EQ(os.RecvFrom(rx, buf, sizeof buf, from), 3);
  EXPECT_GE(notes(500), 1u) << "no note for the datagram a read left waiting";
  EXPECT_EQ(os.RecvFrom(rx, buf, sizeof buf, from), 3);
  EXPECT_EQ(buf[0], 4);
  // Non-blocking: nothing left reads as a failure at once.
  const uint32_t t0 = os.GetTickCount();
  EXPECT_EQ(os.RecvFrom(rx, buf, sizeof buf, from), -1);
  EXPECT_LT(os.GetTickCount() - t0, 200u);
  os.CloseSocket(rx);
  os.SocketsCleanup();
}

// Waiting on two sockets names the one a datagram came to, the first when both.
inline void WaitOnTwoSocketsNamesTheReadableOne(World& w) {
  platform::Platform& os = w.Os();
  ASSERT_TRUE(os.SocketsStartup());
  const platform::Socket a = os.UdpSocket(), b = os.UdpSocket();
  ASSERT_TRUE(os.Bind(a, kLoopback, 0));
  ASSERT_TRUE(os.Bind(b, kLoopback, 0));
  EXPECT_EQ(os.WaitEitherReadable(a, b, 50), 0);
  uint8_t buf[64];
  uint32_t from = 0;
  w.Arrive({2, 2}, w.PortOf(b));
  EXPECT_EQ(os.WaitEitherReadable(a, b, 3000), 2);
  w.Arrive({1}, w.PortOf(a));
  EXPECT_EQ(os.WaitEitherReadable(a, b, 3000), 1);
  EXPECT_EQ(os.RecvFrom(a, buf, sizeof buf, from), 1);
  EXPECT_EQ(os.RecvFrom(b, buf, sizeof buf, from), 2);
  EXPECT_EQ(os.WaitEitherReadable(a, b, 50), 0);
  os.CloseSocket(a);
  os.CloseSocket(b);
  os.SocketsCleanup();
}

// ---------------------------------------------------------------- adapters

// The adapter list holds the session's adapter with its mask, every entry as
// dotted text, and no loopback.
inline void AdapterListHoldsTheSessionsAdapter(World& w) {
  std::vector<platform::Adapter> adapters;
  ASSERT_EQ(w.Os().GetAdapters(adapters), sv::kNoError);
  const platform::AdapterAddress expected = w.SessionAdapter();
  bool found = false;
  for (const platform::Adapter& a : adapters) {
    ASSERT_FALSE(a.addresses.empty()) << "an adapter without an address is listed as 0.0.0.0";
    for (const platform::AdapterAddress& ip : a.addresses) {
      EXPECT_TRUE(platform::ParseIPv4(ip.address)) << ip.address;
      EXPECT_TRUE(platform::ParseIPv4(ip.mask)) << ip.mask;
      EXPECT_NE(ip.address, "127.0.0.1") << "the loopback is not an adapter";
      if (ip.address == expected.address && ip.mask == expected.mask) found = true;
    }
  }
  EXPECT_TRUE(found) << "no adapter " << expected.address << "/" << expected.mask;
}

}  // namespace contract

// Every case once; each side defines SHELVAR_CONTRACT_CASE(name) to run one.
#define SHELVAR_CONTRACT_CASES(X)            \
  X(TimerTicksAtItsIntervalUntilKilled)      \
  X(TimerSetAgainStartsItsCountdownAfresh)   \
  X(TimerTicksDoNotPileUp)                   \
  X(PostToNoWindowNeverReachesTheProcedure)  \
  X(SendToNoWindowFails)                     \
  X(WaitWakesForAMessageAndSleepsOtherwise)  \
  X(RegistryTypesAndMissingValues)           \
  X(SealedBytesInABinaryValue)               \
  X(ReceiveShortAndOversizeDatagrams)        \
  X(ReadableNoteComesWithADatagramAndAfterAReadThatLeavesMore) \
  X(WaitOnTwoSocketsNamesTheReadableOne)     \
  X(AdapterListHoldsTheSessionsAdapter)
