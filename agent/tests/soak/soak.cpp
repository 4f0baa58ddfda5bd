// The soak: the real agent code on the fake's virtual clock for a long random
// run of router changes, user actions and faults, with invariants checked
// after every tick (one second of virtual time). A failure prints the seed and
// the tick; the same seed replays the same run.
//
//   shelvar_soak [--ticks N] [--seed S] [--invariants all|landed|cancel|notice] [--progress N]
//   shelvar_soak --census     calls per receive cycle while nothing happens
//
// "landed" leaves out the two invariants that need the agent to check a
// letter before it cancels it; "cancel" and "notice" add one of them back.
// --progress N prints the state of the world every N ticks.
//
// Prints the figures (ticks, virtual days, wall time, the longest wait of a
// listed share for a connect attempt, events of each kind) and exits 0, or 1
// at the first broken invariant.
#include <array>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/settings.h"
#include "protocol/packet_cipher.h"
#include "fake/fake_platform.h"
#include "platform/codes.h"
#include "unit/discovery_fixture.h"

namespace {

const std::string kLetterKey = "Software\\Tarnic\\Shelvar";
const std::string kRouterIp = "192.168.1.1";
const std::string kStrangerIp = "192.168.1.77";
const std::string kPassword = "pw-Xq7!soak";

std::string Letter(int bit) { return std::string(1, static_cast<char>('A' + bit)) + ":"; }
int Bit(const std::string& drive) {
  return drive.size() == 2 && drive[1] == ':' && drive[0] >= 'A' && drive[0] <= 'Z' ? drive[0] - 'A' : -1;
}

struct Failure {
  std::string what;
};

// Who made a connection that exists on the PC.
struct Connection {
  bool agent = false;
  std::string remote;
  bool files_open = false;
};

// The fake, with the world around it: ownership of connections, results that
// the faults choose, and checks that must hold at each call.
class SoakPlatform : public fake::FakePlatform {
 public:
  std::map<std::string, Connection> owned;  // letter -> connection
  std::map<std::string, uint64_t> counts;   // events of each kind
  std::vector<uint32_t> add_faults, cancel_faults;  // results of the next calls
  uint64_t viewer_hung_until = 0;  // the viewer answers no line before this time
  bool check_foreign_cancel = true;  // these two hold only once the agent checks before it cancels
  bool check_removal_notice = true;
  std::set<std::string> failed_cancels;  // letters whose cancel failed since the last clear
  std::string last_cancel;
  uint32_t last_cancel_rc = sv::kNoError;
  std::vector<std::string> broken;  // invariants broken inside a call

  uint32_t WNetAddConnection2(const std::string& local, const std::string& remote,
                              const std::string& password, const std::string& user, uint32_t flags) override {
    ++counts["agent connect"];
    if (Bit(local) <= 0) broken.push_back("connect on " + local + " (A: or no letter)");
    if (owned.count(local)) {
      ++counts["agent connect on a letter in use (85)"];
      return sv::kErrorAlreadyAssigned;
    }
    uint32_t rc = sv::kNoError;
    if (!add_faults.empty()) {
      rc = add_faults.back();
      add_faults.pop_back();
    }
    if (rc != sv::kNoError) {
      ++counts["agent connect failed " + std::to_string(rc)];
      script.Next("WNetAddConnection2", 1, rc);
    }
    rc = FakePlatform::WNetAddConnection2(local, remote, password, user, flags);
    if (rc == sv::kNoError) {
      owned[local] = {true, remote, false};
      ++counts["agent connect ok"];
    }
    return rc;
  }

  uint32_t WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) override {
    ++counts["agent cancel"];
    auto it = owned.find(name);
    if (check_foreign_cancel && it != owned.end() && !it->second.agent)
      broken.push_back("the agent cancelled " + name + ", a connection of the user's (" + it->second.remote + ")");
    uint32_t rc;
    if (it == owned.end()) {
      rc = sv::kErrorNotConnected;
    } else if (!cancel_faults.empty()) {
      rc = cancel_faults.back();
      cancel_faults.pop_back();
    } else if (it->second.files_open && !force) {
      rc = sv::kErrorOpenFiles;
    } else {
      rc = sv::kNoError;
    }
    script.Next("WNetCancelConnection2", 1, rc);
    FakePlatform::WNetCancelConnection2(name, flags, force);
    if (rc == sv::kNoError) owned.erase(name);
    if (rc != sv::kNoError && it != owned.end()) failed_cancels.insert(name);
    ++counts[rc == sv::kNoError ? "agent cancel ok" : "agent cancel failed " + std::to_string(rc)];
    last_cancel = name;
    last_cancel_rc = rc;
    return rc;
  }

  bool ShellNotifyIcon(uint32_t action, const platform::NotifyIconData& data) override {
    // A removal notice says a drive went: the cancel just before it must have worked.
    const bool removal = data.szInfo.rfind(test::kEnglish[2], 0) == 0 || data.szInfo == test::kEnglish[4];
    if (removal) {
      ++counts["removal notice"];
      if (check_removal_notice && last_cancel_rc != sv::kNoError)
        broken.push_back("removal notice \"" + data.szInfo + "\" after the cancel of " + last_cancel + " failed (" +
                         std::to_string(last_cancel_rc) + ")");
    }
    last_cancel_rc = sv::kNoError;  // a notice answers one cancel at most
    return FakePlatform::ShellNotifyIcon(action, data);
  }

  bool SendCopyData(platform::WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) override {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (text.find(kPassword) != std::string::npos) broken.push_back("the password in a trace line: " + text);
    if (elapsed_ms < viewer_hung_until) {
      Advance(timeoutMs);  // the viewer does not answer within the time-out
      return false;
    }
    return FakePlatform::SendCopyData(to, data, size, timeoutMs);
  }

  // Calls the fake does not put on its timeline, counted for the census.
  std::map<std::string, uint64_t> calls;
  uint32_t GetLogicalDrives() override { return ++calls["GetLogicalDrives"], FakePlatform::GetLogicalDrives(); }
  bool FileExists(const std::string& p) override { return ++calls["FileExists"], FakePlatform::FileExists(p); }
  uint32_t GetTickCount() override { return ++calls["GetTickCount"], FakePlatform::GetTickCount(); }
  // The system's log-off message, sent: it reaches the window only when the
  // thread next looks at its queue, never inside select() or inside the trace
  // line's send, which blocks sent messages (SMTO_BLOCK).
  bool logoff_sent = false;
  bool PeekMessageRemove(fake::Message& m) override {
    if (logoff_sent) {
      logoff_sent = false;
      SendAt(elapsed_ms, sv::kWmEndSession, 1, 0);
    }
    return ++calls["PeekMessage"], FakePlatform::PeekMessageRemove(m);
  }
  void WaitForMessage(uint32_t ms) override { ++calls["MsgWaitForMultipleObjects"], FakePlatform::WaitForMessage(ms); }
  platform::WindowHandle FindWindow(const std::string& c, const std::string& t) override {
    return ++calls["FindWindow"], FakePlatform::FindWindow(c, t);
  }
  uint32_t GetAdapters(std::vector<platform::Adapter>& out) override {
    return ++calls["GetAdaptersInfo"], FakePlatform::GetAdapters(out);
  }

  // A datagram that arrives while no socket listens is gone.
  int WaitReadable(platform::Socket s, uint32_t ms) override {
    listener_ = s;
    return FakePlatform::WaitReadable(s, ms);
  }
  void CloseSocket(platform::Socket s) override {
    FakePlatform::CloseSocket(s);
    if (s == listener_) inbox.clear();
  }

 private:
  platform::Socket listener_ = platform::kInvalidSocket;

 public:
};

// The language texts and the test's settings, in the file beside the program,
// where every start of the agent reads them.
void UseTestSettings(fake::FakePlatform& os) {
  os.SetLanguageFile(test::kExeDir, "Shelvar.ini", "English", test::kEnglish);
  auto& settings = os.ini[test::kExeDir + "\\Shelvar.ini"]["Settings"];
  settings["packet_key"] = test::kTestKey;
  settings["default_router_ipaddr"] = kRouterIp;
}

// The router: its share list and how it answers.
struct Router {
  std::array<std::string, kSlotCount> shares;
  std::string name = "Soak router";
  bool silent = false;
  uint32_t late_ms = 0;  // answer this much after the request
};

class Soak {
 public:
  Soak(uint64_t seed, std::string which) : rng_(seed), seed_(seed), which_(std::move(which)) {
    Settings().packet_key = test::kTestKey;
    Settings().default_router_ipaddr = kRouterIp;
    SetPacketClock([this] { return os_.Time(); });
    os_.check_foreign_cancel = which_ == "all" || which_ == "cancel";
    os_.check_removal_notice = which_ == "all" || which_ == "notice";
    UseTestSettings(os_);
    os_.adapters = {test::MakeAdapter({{"192.168.1.10", "255.255.255.0"}})};
    os_.on_send = [this](const fake::SentDatagram&) { Answer(); };
    os_.on_message_box = [this](const std::string&, const std::string&, uint32_t) {
      ++os_.counts["user answers the box"];
      return Chance(2) ? sv::kIdOk : sv::kIdCancel;
    };
    os_.on_menu = [this](const std::vector<platform::MenuEntry>& items) -> uint32_t {
      std::vector<uint32_t> removals;
      for (const auto& e : items)
        if (e.caption != test::kEnglish[3]) removals.push_back(e.command);
      if (removals.empty() || Chance(6)) return 0;
      ++os_.counts["user picks a removal"];
      return removals[Pick(removals.size())];
    };
    Start();
  }
  ~Soak() {
    if (app_ && app_->MainForm() && app_->MainForm()->OnDestroy) app_->MainForm()->OnDestroy();
    app_.reset();
    SetPacketClock(nullptr);
  }

  // One tick: at most one event somewhere in the coming second, then the
  // second itself, then the invariants.
  void Tick(uint64_t tick) {
    tick_ = tick;
    const uint64_t at = os_.elapsed_ms + Pick(1000);
    os_.At(at, [this] { Event(); });
    if (os_.RunFor(1000)) Stopped("stop requested");
    // A crash falls between two handlers: the event may have come inside one.
    if (crash_ && app_) Crash();
    crash_ = false;
    Check();
    CheckLiveness();
    os_.ClearTimeline();
    os_.sent.clear();
    os_.tray_requests.clear();
    if (restart_) {
      restart_ = false;
      Start();
    }
  }

  const std::map<std::string, uint64_t>& Counts() const { return os_.counts; }
  uint64_t LongestWait() const { return longest_wait_; }

  // One line of the state of the world, to watch a long run drift.
  void Progress() {
    auto bits = [](uint32_t mask) {
      int n = 0;
      for (int b = 1; b < 26; ++b) n += (mask >> b) & 1;  // B..Z, the letters the agent may use
      return n;
    };
    const std::string list = os_.RegString(kLetterKey, "used_latter");
    int agent = 0, user = 0, unrecorded = 0, listed = 0, mapped = 0;
    for (const auto& [letter, c] : os_.owned) {
      (c.agent ? agent : user)++;
      if (c.agent && list.find(letter) == std::string::npos) ++unrecorded;
    }
    uint32_t remembered_only = 0;
    for (const auto& [letter, remote] : os_.remembered)
      if (!os_.connections.count(letter)) remembered_only |= 1u << Bit(letter);
    for (const auto& s : router_.shares) listed += !s.empty();
    if (TMainForm* f = Form())
      for (const auto& d : f->mapped_drive) mapped += !d.empty();
    std::printf("tick %8" PRIu64 ": connects %7" PRIu64 " ok %6" PRIu64
                "  letters taken %2d (remembered only %2d)"
                "  agent %2d (unrecorded %2d)  user %2d  shares %d  slots mapped %d\n",
                tick_, os_.counts["agent connect"], os_.counts["agent connect ok"],
                bits(os_.drive_mask | os_.RememberedDrives()), bits(remembered_only), agent, unrecorded, user, listed,
                mapped);
  }
  uint64_t VirtualMs() const { return os_.elapsed_ms; }

 private:
  uint32_t Pick(uint64_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool Chance(uint32_t one_in) { return Pick(one_in) == 0; }
  void Count(const std::string& what) {
    ++os_.counts[what];
    if (verbose_) std::fprintf(stderr, "tick %" PRIu64 " t=%" PRIu64 ": %s\n", tick_, os_.elapsed_ms, what.c_str());
  }
  const bool verbose_ = std::getenv("SOAK_VERBOSE") != nullptr;

  TMainForm* Form() { return app_ ? static_cast<TMainForm*>(app_->MainForm()) : nullptr; }

  void Start() {
    Count("agent start");
    os_.script.Clear("WSAStartup");
    os_.main_window = 0;
    app_ = std::make_unique<vcl::TApplication>();
    test::CreateMainForm(*app_);
    if (app_->Terminated()) {
      Stopped("ended at start");
      restart_ = true;
      return;
    }
    app_->MainForm()->Show();
  }

  // The message loop has ended: the orderly stop runs as after Run().
  void Stopped(const std::string& why) {
    Count("agent stop (" + why + ")");
    TMainForm* f = Form();
    // failed_cancels holds this tick's failed cancels: a log-off runs the stop
    // inside its message, before the loop ends.
    if (f && f->OnDestroy) f->OnDestroy();
    // Once the stop is requested nothing is forced: a file open on a drive
    // keeps its unsaved work.
    bool stopRequested = false;
    for (const fake::Event& e : os_.timeline) {
      stopRequested = stopRequested || e.what == "quit.post";
      if (stopRequested && e.what.rfind("wnet.cancel:", 0) == 0 && e.what.find("force=1") != std::string::npos)
        Fail("the stop forced a cancel: " + e.what);
    }
    app_.reset();
    os_.EndProcess();
    // After a stop the agent holds no drive and its list is empty, unless a
    // cancel of that very drive failed during the stop (its drive stays, and so
    // does its letter in the list), or a documented failure path (the key that
    // could not be opened at start-up, a drive cancelled outside) left a drive
    // that the agent no longer knows of. A key that cannot be opened during the
    // stop itself keeps the letters of the drives it cancelled.
    for (const auto& [letter, c] : os_.owned)
      if (c.agent && !os_.failed_cancels.count(letter) && !excused_)
        Fail("after the stop the agent still holds " + letter);
    const std::string list = os_.RegString(kLetterKey, "used_latter");
    const bool list_excused = excused_ || KeyFailedThisTick();
    for (size_t i = 0; i + 1 < list.size(); i += 2)
      if (!AgentHolds(list.substr(i, 2)) && !list_excused)
        Fail("after the stop the letter list still holds " + list.substr(i, 2) + " (\"" + list + "\")");
    restart_ = true;
  }

  bool KeyFailedThisTick() const {
    for (const fake::Event& e : os_.timeline)
      if (e.what == "reg.open-fail:" + kLetterKey) return true;
    return false;
  }

  bool PathsRecorded(const std::set<std::string>& letters) const {
    const std::string value = os_.RegString(kLetterKey, "used_latter_path") + "|";
    std::map<std::string, std::string> paths;  // entries "Z:\\host\share" joined by '|'
    for (size_t at = 0, end; (end = value.find('|', at)) != std::string::npos; at = end + 1)
      if (end - at > 2) paths[value.substr(at, 2)] = value.substr(at + 2, end - at - 2);
    for (const std::string& letter : letters)
      if (paths[letter] != os_.owned.at(letter).remote) return false;
    return true;
  }

  bool AgentHolds(const std::string& letter) const {
    auto it = os_.owned.find(letter);
    return it != os_.owned.end() && it->second.agent;
  }

  void Crash() {
    Count("crash and restart");
    graveyard().push_back(app_.release());  // nothing of the agent runs any more
    os_.EndProcess();
    restart_ = true;
  }
  // Never freed, not even at exit: a crashed process runs no destructor.
  static std::vector<vcl::TApplication*>& graveyard() {
    static auto* g = new std::vector<vcl::TApplication*>;
    return *g;
  }

  void Answer() {
    if (router_.silent) return;
    test::ReplyMessage reply;
    reply.Address(kRouterIp).Name(router_.name).User("family").Password(kPassword).Flags(std::string(26, '1'));
    for (int s = 0; s < kSlotCount; ++s) reply.Share(s, router_.shares[s]);
    auto datagram = reply.Sealed();
    if (router_.late_ms)
      os_.At(os_.elapsed_ms + router_.late_ms, [this, datagram] { os_.inbox.push_back({test::Ip(kRouterIp), datagram}); });
    else
      os_.inbox.push_back({test::Ip(kRouterIp), datagram});
  }

  // A letter neither connected nor remembered (a letter the profile remembers
  // for another share is refused), from `from` (1: B) up to Z.
  std::string FreeLetter(int from = 3) {
    const uint32_t mask = os_.drive_mask | os_.RememberedDrives();
    std::vector<int> free;
    for (int b = from; b < 26; ++b)
      if (!(mask & (1u << b))) free.push_back(b);
    return free.empty() ? "" : Letter(free[Pick(free.size())]);
  }

  void Event() {
    if (!app_) return;
    switch (Pick(40)) {
      case 0: case 1: case 2: {  // the router lists a share
        const int s = static_cast<int>(Pick(6));
        router_.shares[s] = "share" + std::to_string(Pick(9));
        Count("router lists or renames a share");
        break;
      }
      case 3: case 4:  // the router unlists a share
        router_.shares[Pick(6)].clear();
        Count("router unlists a share");
        break;
      case 5:
        router_.shares = {};
        Count("router lists nothing");
        break;
      case 6:
        router_.silent = !router_.silent;
        Count(router_.silent ? "router falls silent" : "router answers again");
        break;
      case 7:
        router_.late_ms = router_.late_ms ? 0 : 800 + Pick(600);
        Count(router_.late_ms ? "router answers late" : "router answers at once");
        break;
      case 8: {  // junk and forged datagrams
        std::vector<uint8_t> junk(Chance(2) ? 4096 : Pick(5000));
        for (auto& b : junk) b = static_cast<uint8_t>(Pick(256));
        os_.inbox.push_back({test::Ip(kRouterIp), junk});
        Count("junk datagram");
        break;
      }
      case 9: {
        test::ReplyMessage forged;
        forged.Address(Chance(2) ? kStrangerIp : kRouterIp).Name("evil").User("x").Password(kPassword);
        forged.Share(static_cast<int>(Pick(6)), Chance(2) ? "..\\evil" : "stolen");
        os_.inbox.push_back({test::Ip(kStrangerIp), forged.Sealed()});
        Count("forged reply from another host");
        break;
      }
      case 10: case 11: {  // the user removes a drive from the tray menu
        os_.modal_ms = Pick(4000);
        Count("user opens the tray menu");
        os_.PostMessage(os_.main_window, sv::kWmTrayNotify, sv::kTrayIconId, sv::kWmRButtonUp);
        break;
      }
      case 12: {  // the user cancels an agent's drive outside the agent
        for (auto& [letter, c] : os_.owned) {
          if (!c.agent) continue;
          // As Explorer's Disconnect and "net use /delete" do, the profile forgets it too.
          os_.UserCancels(letter);
          os_.owned.erase(letter);
          excused_ = true;
          Count("user cancels an agent's drive outside");
          break;
        }
        break;
      }
      case 13: {  // the user maps a share of their own on a free letter
        const std::string l = FreeLetter();
        if (l.empty()) break;
        os_.connections[l] = "\\\\nas\\mine";
        os_.drive_mask |= 1u << Bit(l);
        os_.owned[l] = {false, "\\\\nas\\mine", false};
        Count("user maps a share of their own");
        break;
      }
      case 14: {  // the user lets go of their own drive
        for (auto& [letter, c] : os_.owned) {
          if (c.agent) continue;
          os_.connections.erase(letter);
          os_.drive_mask &= ~(1u << Bit(letter));
          os_.owned.erase(letter);
          Count("user cancels their own drive");
          break;
        }
        break;
      }
      case 15:  // files open on a drive, or closed again
        for (auto& [letter, c] : os_.owned) {
          c.files_open = !c.files_open;
          Count(c.files_open ? "files opened on a drive" : "files closed on a drive");
          break;
        }
        break;
      case 16: {
        static const uint32_t kCodes[] = {53, 67, 86, 1202, 1203, 1222, 1208, 1219, 5, 2404};
        os_.add_faults.push_back(kCodes[Pick(std::size(kCodes))]);
        Count("fault: a connect result");
        break;
      }
      case 17: {
        static const uint32_t kCodes[] = {2401, 2404, 2250, 1205, 1206, 1208};
        os_.cancel_faults.push_back(kCodes[Pick(std::size(kCodes))]);
        Count("fault: a cancel result");
        break;
      }
      case 18: {
        // A new episode replaces the one under way.
        const std::string call = "RegOpenKeyEx:" + fake_lower(kLetterKey);
        os_.script.Clear(call).Next(call, Chance(3) ? 8 : 1 + static_cast<int>(Pick(4)), sv::kErrorAccessDenied);
        Count("fault: the letter key cannot be opened");
        break;
      }
      case 19:
        // Each line then costs the send's whole time-out; an episode ends by itself,
        // since a cycle of such lines outlasts the timer's period.
        os_.viewer_hung_until = os_.elapsed_ms + 1000 * (1 + Pick(20));
        Count("fault: the trace viewer hangs");
        break;
      case 20: {
        static const char* kCalls[] = {"socket",   "setsockopt:reuseaddr", "bind", "sendto", "select",
                                       "recvfrom", "setsockopt:membership"};
        // A new episode replaces the one under way.
        if (!socket_fault_.empty()) os_.script.Clear(socket_fault_);
        socket_fault_ = kCalls[Pick(std::size(kCalls))];
        socket_fault_until_ = os_.elapsed_ms + 1000 * (1 + Pick(30));
        os_.script.During(socket_fault_, os_.elapsed_ms, socket_fault_until_, 10050);  // WSAENETDOWN
        Count("fault: the socket layer fails (" + socket_fault_ + ")");
        break;
      }
      case 21:
        if (Chance(20)) crash_ = true;
        break;
      case 22:
        if (!Chance(10)) break;
        if (Chance(2)) {
          Count("user logs off");
          os_.logoff_sent = true;
        } else {
          Count("close message (an upgrade)");
          os_.PostMessage(os_.main_window, sv::kWmCloseAgent, 0, 0);
        }
        break;
      case 23:
        if (!Chance(20)) break;
        // The next cycle finds no socket layer: the agent stops.
        os_.script.Always("WSAStartup", 10091);  // WSASYSNOTREADY
        Count("fault: the socket layer cannot start");
        break;
      default:
        break;  // a quiet second
    }
  }

  static std::string fake_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void Fail(const std::string& what) {
    char head[96];
    std::snprintf(head, sizeof head, "seed %" PRIu64 " tick %" PRIu64 ": ", seed_, tick_);
    if (verbose_) {  // what the agent did in this tick
      for (const fake::Event& e : os_.timeline) std::fprintf(stderr, "  t=%" PRIu64 " %s\n", e.t, e.what.c_str());
    }
    throw Failure{head + what};
  }

  void Check() {
    if (!os_.broken.empty()) Fail(os_.broken.front());
    // Noted even when the agent has just crashed or stopped: a connect whose
    // letter could not be recorded outlives a crash in this very tick.
    if (!os_.failed_cancels.empty() || KeyFailedThisTick()) excused_ = true;
    os_.failed_cancels.clear();
    // No drive for the next logon to restore that nobody will cancel: a letter
    // the profile remembers is connected, or the agent's list holds it for its
    // next start to cancel. Such letters are lost to every connect for good.
    const std::string list = os_.RegString(kLetterKey, "used_latter");
    for (const auto& [letter, remote] : os_.remembered)
      if (!os_.connections.count(letter) && list.find(letter) == std::string::npos)
        Fail("the profile remembers " + letter + " (" + remote + ") with no connection and no list entry");
    TMainForm* f = Form();
    if (!f) return;
    // No letter used twice, and A: never.
    std::set<std::string> seen;
    for (int s = 0; s < kSlotCount; ++s) {
      const std::string& d = f->mapped_drive[s];
      if (d.empty()) continue;
      if (d == "A:") Fail("slot " + std::to_string(s) + " holds A:");
      if (!seen.insert(d).second) Fail(d + " is the drive of two slots");
    }
    // The letter list equals the agent's connected drives, except where a
    // documented failure path left them apart: the key could not be opened, a
    // cancel failed, or the user cancelled a drive outside the agent.
    std::set<std::string> listed;
    for (size_t i = 0; i + 1 < list.size(); i += 2) listed.insert(list.substr(i, 2));
    std::set<std::string> connected;
    for (const auto& [letter, c] : os_.owned)
      if (c.agent) connected.insert(letter);
    // They agree only when the running agent also knows each of its drives: a
    // drive that the start-up clean-up could not reach stays listed and
    // connected, unknown to the slots, until a later start cancels it. And only
    // when each listed letter has the path of its drive: a letter whose delete
    // could not open the key stays listed with the path of the drive it had
    // then, and if the key fails again when the letter is connected anew, that
    // entry does not record the new drive (a start-up clean-up leaves it).
    if (listed == connected && connected == seen && PathsRecorded(connected)) {
      excused_ = false;
    } else if (!excused_) {
      std::string l, c;
      for (auto& x : listed) l += x;
      for (auto& x : connected) c += x;
      Fail("the letter list \"" + l + "\" is not the agent's drives \"" + c + "\"");
    }
  }

  // Liveness: a share that the router lists and that has no drive gets a
  // connect attempt within two minutes of prompt replies, whatever the attempt
  // then meets. The seconds since the last attempt count only while such a
  // share waits, a letter is free, the agent runs, the router answers at once
  // and the sockets work (otherwise the agent's list may rightly be an old one).
  void CheckLiveness() {
    const uint64_t attempts = os_.counts["agent connect"];
    TMainForm* f = Form();
    bool waiting = false;
    if (f)
      for (int s = 0; s < kSlotCount; ++s)
        waiting = waiting || (!router_.shares[s].empty() && f->mapped_drive[s].empty());
    if (attempts != attempts_seen_) {
      attempts_seen_ = attempts;
      waited_ = 0;
      return;
    }
    const bool prompt = !router_.silent && router_.late_ms == 0 && os_.elapsed_ms >= socket_fault_until_;
    if (!waiting || !prompt || FreeLetter(1).empty()) return;
    longest_wait_ = std::max(longest_wait_, ++waited_);
    if (waited_ > kLongestWait)
      Fail("no connect attempt in " + std::to_string(waited_) +
           " s of prompt replies while a listed share has no drive");
  }
  static constexpr uint64_t kLongestWait = 120;
  uint64_t attempts_seen_ = 0, waited_ = 0, longest_wait_ = 0;

  SoakPlatform os_;
  std::mt19937_64 rng_;
  uint64_t seed_;
  std::string which_;  // all, landed, or landed and one of cancel / notice
  uint64_t tick_ = 0;
  Router router_;
  std::unique_ptr<vcl::TApplication> app_;
  bool restart_ = false;
  bool crash_ = false;
  // A documented failure path has left the letter list, the drives and the
  // slots apart since they last agreed.
  bool excused_ = false;
  std::string socket_fault_;  // the socket call of the latest episode
  uint64_t socket_fault_until_ = 0;
};

}  // namespace

// The census: the system calls of the agent per receive cycle while nothing
// happens (three drives connected, the router answering, no trace viewer),
// the figure to hold against the protocol's own calls.
int Census() {
  test::AgentOn<SoakPlatform> agent(false, false);
  SoakPlatform& os = agent.os;
  Settings().packet_key = test::kTestKey;
  Settings().default_router_ipaddr = kRouterIp;
  SetPacketClock([&os] { return os.Time(); });
  os.viewer_present = false;
  UseTestSettings(os);
  os.adapters = {test::MakeAdapter({{"192.168.1.10", "255.255.255.0"}})};
  // The router's MAC as the neighbour table has it once the first reply made the PC ask.
  os.neighbours[test::Ip(kRouterIp)] = "aa-aa-aa-aa-aa-01";
  test::ReplyMessage reply;
  reply.Address(kRouterIp).Name("Census router").User("family").Password(kPassword).Flags(std::string(26, '1'));
  reply.Share(0, "photos").Share(1, "music").Share(2, "films");
  const std::vector<uint8_t> datagram = reply.Sealed();
  os.on_send = [&](const fake::SentDatagram&) { os.inbox.push_back({test::Ip(kRouterIp), datagram}); };
  agent.Create();
  agent.form->Show();
  os.RunFor(60000);
  if (os.owned.size() != 3) {
    std::printf("census: the agent connected %zu drives, not 3; its last calls:\n", os.owned.size());
    const size_t n = os.timeline.size();
    for (size_t i = n > 40 ? n - 40 : 0; i < n; ++i) std::printf("  %s\n", os.timeline[i].what.c_str());
    return 1;
  }
  os.ClearTimeline();
  os.calls.clear();
  constexpr uint64_t kMinutes = 10;
  os.RunFor(kMinutes * 60000);
  std::map<std::string, uint64_t> calls = os.calls;
  for (const fake::Event& e : os.timeline) {
    std::string kind = e.what.substr(0, e.what.find(':'));
    if (kind == "sock.opt") {  // sock.opt:SOCKET:NAME=VALUE
      const std::string rest = e.what.substr(e.what.find(':', kind.size() + 1) + 1);
      kind += " " + rest.substr(0, rest.find('='));
    }
    ++calls[kind];
  }
  const double cycles = kMinutes * 60 / 5.0;
  std::printf("census: calls of the agent per 5 s receive cycle, steady state (3 drives, router answering, no viewer)\n");
  for (const auto& [what, n] : calls) std::printf("  %8.2f  %s\n", n / cycles, what.c_str());
  agent.form->FormDestroy();
  SetPacketClock(nullptr);
  return 0;
}

int main(int argc, char** argv) {
  uint64_t ticks = 20000, seed = 1, progress = 0;
  std::string which = "all";
  if (argc == 2 && std::string(argv[1]) == "--census") return Census();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--ticks") ticks = std::stoull(val);
    else if (opt == "--seed") seed = std::stoull(val);
    else if (opt == "--invariants") which = val;
    else if (opt == "--progress") progress = std::stoull(val);
    else {
      std::fprintf(stderr,
                   "usage: shelvar_soak [--ticks N] [--seed S] [--invariants all|landed|cancel|notice] [--progress N] "
                   "| --census\n");
      return 2;
    }
  }
  std::printf("soak: seed %" PRIu64 ", %" PRIu64 " ticks of 1 s virtual time\n", seed, ticks);
  const auto t0 = std::chrono::steady_clock::now();
  std::map<std::string, uint64_t> counts;
  uint64_t virtual_ms = 0, longest_wait = 0;
  try {
    Soak soak(seed, which);
    for (uint64_t t = 1; t <= ticks; ++t) {
      soak.Tick(t);
      if (progress && t % progress == 0) soak.Progress();
    }
    counts = soak.Counts();
    virtual_ms = soak.VirtualMs();
    longest_wait = soak.LongestWait();
  } catch (const Failure& f) {
    std::printf("FAIL %s\nreplay: shelvar_soak --ticks %" PRIu64 " --seed %" PRIu64 "\n", f.what.c_str(), ticks, seed);
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ticks %" PRIu64 ", virtual %.2f days, wall %.1f s\n", ticks, virtual_ms / 86400000.0, wall);
  std::printf("longest wait of a listed share for a connect attempt: %" PRIu64 " s of prompt replies\n", longest_wait);
  for (const auto& [what, n] : counts) std::printf("  %10" PRIu64 "  %s\n", n, what.c_str());
  std::printf("soak: all invariants held\n");
  return 0;
}
