#include "fake/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/codes.h"

namespace fake {

using platform::FormatIPv4;

namespace {
// Lowercases byte by byte, passing each byte through unsigned char so bytes above 0x7F never reach
// tolower as negative values; registry paths are stored and looked up in this form, so they match
// whatever their case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// These short names appear in "sock.opt" events and form the scripted call name
// "setsockopt:<name>"; an unlisted value gives "?".
std::string OptName(platform::SockOpt opt) {
  switch (opt) {
    case platform::SockOpt::ReuseAddr: return "reuseaddr";
    case platform::SockOpt::MulticastLoop: return "loop";
    case platform::SockOpt::MulticastTtl: return "ttl";
    case platform::SockOpt::MulticastIf: return "if";
    case platform::SockOpt::AddMembership: return "membership";
  }
  return "?";
}
// Uppercase hex with a 0x prefix, e.g. 74 gives "0x4A"; 16 bytes hold the prefix, eight digits and
// the terminator.
std::string Hex(uint32_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", value);
  return hex;
}
// "Z:" gives 25 and "c:" gives 2; anything that is not exactly a letter plus a colon, such as a
// UNC path or "C:\", gives -1, and callers then leave drive_mask alone.
int DriveBit(const std::string& local) {
  if (local.size() != 2 || local[1] != ':') return -1;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(local[0])));
  return (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
}
}  // namespace

// Answers code for the first through last call; last 0 leaves the range open-ended, and the time
// window covers all of time.
Script& Script::Calls(const std::string& call, int first, int last, uint32_t code) {
  Add(call, {first, last, 0, std::numeric_limits<uint64_t>::max(), code});
  return *this;
}

// Applies from the first call on, but only while the virtual clock is in [from_ms, until_ms).
Script& Script::During(const std::string& call, uint64_t from_ms, uint64_t until_ms, uint32_t code) {
  Add(call, {1, 0, from_ms, until_ms, code});
  return *this;
}

// Rules are appended, and Answer scans from the back, so the newest matching rule wins.
void Script::Add(const std::string& call, const Rule& rule) {
  // A soak adds a rule for every call it fails; those no later call can meet go.
  auto& rules = rules_[call];
  // The calls made so far decide which rules are dead: after 5 calls, a rule with last 3 is
  // dropped, while one with last 0 or last 7 stays.
  const int made = Count(call);
  rules.erase(std::remove_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.last != 0 && r.last <= made; }),
              rules.end());
  rules.push_back(rule);
}

// Drops only the rules; the call count and any pending When actions stay.
Script& Script::Clear(const std::string& call) {
  rules_.erase(call);
  return *this;
}

// One action per call count: a second When for the same n replaces the first, and each action runs
// once, on that call.
Script& Script::When(const std::string& call, int n, std::function<void()> action) {
  actions_[call][n] = std::move(action);
  return *this;
}

// Counts the call first, so n is 1-based. Runs the action for that count, then scans the rules
// newest first. Example: Calls("x",2,3,5) then Calls("x",3,0,7) makes call 1 answer nullopt, call
// 2 answer 5, and calls 3 and 4 answer 7. Nullopt tells the caller to use its own default.
std::optional<uint32_t> Script::Answer(uint64_t now, const std::string& call) {
  const int n = ++calls_[call];
  auto action = actions_.find(call);
  if (action != actions_.end()) {
    auto at = action->second.find(n);
    if (at != action->second.end()) {
      // Taken out first: the action may well make calls of its own.
      auto run = std::move(at->second);
      action->second.erase(at);
      run();
    }
  }
  // The rules are looked up only after the action has run, so an action can add a rule that
  // already applies to this very call.
  auto it = rules_.find(call);
  if (it == rules_.end()) return std::nullopt;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
    if (n >= r->first && (r->last == 0 || n <= r->last) && now >= r->from_ms && now < r->until_ms) return r->code;
  return std::nullopt;
}

// Both keys are always asked, so both counters advance on every call. A rule under "call:about",
// such as "WNetAddConnection2:Z:", beats one under the bare call name.
std::optional<uint32_t> Script::Answer(uint64_t now, const std::string& call, const std::string& about) {
  const auto narrow = Answer(now, call + ":" + about);
  const auto broad = Answer(now, call);
  return narrow ? narrow : broad;
}

int Script::Count(const std::string& call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// The module path counts as an existing file, so FileExists(GetModuleFileName()) holds from the
// start.
FakePlatform::FakePlatform() {
  files.insert(module_path);
  platform::SetOs(this);
}

FakePlatform::~FakePlatform() { platform::SetOs(nullptr); }

// Stamps the event with the current virtual time.
void FakePlatform::Log(const std::string& what) { timeline.push_back({elapsed_ms, what}); }

// Prefix match; an empty prefix returns every event in order.
std::vector<std::string> FakePlatform::Events(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const Event& e : timeline)
    if (e.what.compare(0, prefix.size(), prefix) == 0) out.push_back(e.what);
  return out;
}

// Returns the text SendCopyData logged, without its "trace:" prefix.
std::vector<std::string> FakePlatform::Traces() const {
  std::vector<std::string> out;
  for (const Event& e : timeline)
    if (e.what.compare(0, 6, "trace:") == 0) out.push_back(e.what.substr(6));
  return out;
}

// Searches from index from on, so a caller can look past an earlier match; -1 when no event
// matches.
int64_t FakePlatform::TimeOf(const std::string& prefix, size_t from) const {
  for (size_t i = from; i < timeline.size(); ++i)
    if (timeline[i].what.compare(0, prefix.size(), prefix) == 0) return static_cast<int64_t>(timeline[i].t);
  return -1;
}

// ---- clock and loop ----

uint64_t FakePlatform::NextDue() const {
  // The earliest timer due or scheduled action; the maximum value when there are none.
  uint64_t next = std::numeric_limits<uint64_t>::max();
  for (const auto& [id, t] : timers_) next = std::min(next, t.due);
  for (const Scheduled& s : scheduled_) next = std::min(next, s.at);
  return next;
}

// Re-searches after every action, since an action may schedule or run further work. The earliest
// time goes first, and equal times go by seq, i.e. in insertion order. Each action is moved out
// and erased before it runs, so anything it schedules at or before now runs in the same pass.
void FakePlatform::RunDueScheduled() {
  for (;;) {
    auto it = std::min_element(scheduled_.begin(), scheduled_.end(), [](const Scheduled& a, const Scheduled& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    if (it == scheduled_.end() || it->at > elapsed_ms) return;
    auto action = std::move(it->action);
    scheduled_.erase(it);
    action();
  }
}

// Steps the clock to each scheduled time up to the target and runs what is due. Timers are not
// fired here; only PeekMessageRemove turns them into messages. Example: elapsed 100, Advance(50),
// actions at 120 and 140: the clock goes to 120, then 140, and ends at 150.
void FakePlatform::Advance(uint64_t ms) {
  uint64_t target = elapsed_ms + ms;
  for (;;) {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Scheduled& s : scheduled_) next = std::min(next, s.at);
    if (next > target) break;
    // An action already overdue runs at the current time; the clock never moves back.
    if (next > elapsed_ms) elapsed_ms = next;
    RunDueScheduled();
  }
  elapsed_ms = target;
}

// at is absolute virtual time; seq_ keeps equal times in call order.
void FakePlatform::At(uint64_t at, std::function<void()> action) {
  scheduled_.push_back({at, seq_++, std::move(action)});
}

// The message goes straight to the window procedure when due, bypassing the posted queue.
void FakePlatform::SendAt(uint64_t at, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  At(at, [this, msg, wParam, lParam] {
    Message m;
    m.msg = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    Deliver(m);
  });
}

// Silently dropped while no procedure is installed, e.g. after DestroyMainWindow or EndProcess.
void FakePlatform::Deliver(Message& m) {
  m.hwnd = main_window;
  if (proc_) proc_(m);
}

// Queued messages and due timers are drained before the deadline is checked, so work pending at
// the deadline still runs. Returns true on a quit message, which is consumed and sets quit_seen,
// and false once until is reached with nothing pending.
bool FakePlatform::RunUntil(uint64_t until) {
  for (;;) {
    Message m;
    if (PeekMessageRemove(m)) {
      if (m.msg == sv::kWmQuit) {
        quit_seen = true;
        return true;
      }
      // A message posted to window 0 is a thread message: the loop takes it and
      // dispatching it reaches no window procedure.
      if (m.hwnd == main_window && main_window != 0)
        Deliver(m);
      else
        Log("post.undelivered:" + Hex(m.msg));
      continue;
    }
    if (elapsed_ms >= until) return false;
    // Jumps to the next timer or scheduled action, capped at until; the guard keeps the
    // subtraction from wrapping.
    uint64_t next = std::min(NextDue(), until);
    Advance(next > elapsed_ms ? next - elapsed_ms : 0);
  }
}

// Drops per-process state: the procedure, window, timers, queue, scheduled actions, open keys,
// socket settings, notifications, mutexes, watch and modal flags. The timeline, files, registry,
// connections, inbox and records stay, so a new agent instance meets the same world.
void FakePlatform::EndProcess() {
  proc_ = nullptr;
  main_window = 0;
  timers_.clear();
  posted_.clear();
  scheduled_.clear();
  open_keys_.clear();
  socket_if_.clear();
  readable_notes_.clear();
  existing_mutexes.clear();
  watch_window = 0;
  watch_message = 0;
  modal_depth_ = 0;
  menu_ended_ = false;
  dialog_open_ = false;
  dialog_ended_ = false;
}

// Delivers a timer message directly, even for an id that was never set; only a known timer has its
// next due time reset to now plus its interval.
void FakePlatform::FireTimer(uint32_t id) {
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second.due = elapsed_ms + it->second.interval;
  Message m;
  m.msg = sv::kWmTimer;
  m.wParam = id;
  Deliver(m);
}

// 0 for an id that is not set.
uint32_t FakePlatform::TimerInterval(uint32_t id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.interval;
}

// ---- kernel ----

bool FakePlatform::OpenNamedMutex(const std::string& name) {
  // True only for a name a test added or an earlier create registered.
  Log("mutex.open:" + name);
  return existing_mutexes.count(name) != 0;
}

// A scripted code is returned as is, and success or already-exists also registers the name.
// Unscripted, the first create of a name returns kNoError and every later one kErrorAlreadyExists.
uint32_t FakePlatform::CreateNamedMutex(const std::string& name) {
  Log("mutex.create:" + name);
  if (auto code = Scripted("CreateMutex")) {
    if (*code == sv::kNoError || *code == sv::kErrorAlreadyExists) existing_mutexes.insert(name);
    return *code;
  }
  bool existed = existing_mutexes.count(name) != 0;
  existing_mutexes.insert(name);
  return existed ? sv::kErrorAlreadyExists : sv::kNoError;
}

// Truncates to 32 bits, so a tick_base near the top wraps the way a real tick count does.
uint32_t FakePlatform::GetTickCount() { return static_cast<uint32_t>(tick_base + elapsed_ms); }
// Whole seconds only: 2999 ms adds 2.
int64_t FakePlatform::Time() { return epoch + static_cast<int64_t>(elapsed_ms / 1000); }
uint16_t FakePlatform::GetUserDefaultUILanguage() { return ui_language; }
uint32_t FakePlatform::GetLogicalDrives() { return drive_mask; }
std::string FakePlatform::GetModuleFileName() { return module_path; }
bool FakePlatform::FileExists(const std::string& path) { return files.count(path) != 0; }

// ini is keyed by the full path, then section, then key; a miss at any level returns def.
std::string FakePlatform::GetPrivateProfileString(const std::string& section, const std::string& key,
                                                  const std::string& def, const std::string& path) {
  auto f = ini.find(path);
  if (f == ini.end()) return def;
  auto s = f->second.find(section);
  if (s == f->second.end()) return def;
  auto k = s->second.find(key);
  return k == s->second.end() ? def : k->second;
}

// The path joins dir and file with a backslash, and keys count from 1: texts[0] becomes Shelvar_1.
void FakePlatform::SetLanguageFile(const std::string& dir, const std::string& file, const std::string& section,
                                   const std::vector<std::string>& texts) {
  auto& sec = ini[dir + "\\" + file][section];
  for (size_t i = 0; i < texts.size(); ++i) sec["Shelvar_" + std::to_string(i + 1)] = texts[i];
}

// ---- windows and queue ----

platform::WindowHandle FakePlatform::CreateMainWindow(const std::string& className, const std::string& caption,
                                                      platform::WindowProc proc) {
  // Logged before the scripted check, so a failed create still shows; on failure the procedure is
  // not stored and 0 is returned.
  Log("window.create:" + className + "|" + caption);
  if (auto code = Scripted("CreateWindowEx"); code && *code != sv::kNoError) return 0;
  proc_ = std::move(proc);
  main_window = 0x1234;
  return main_window;
}

// main_window keeps its value, so posts to it still queue, but Deliver drops them since no
// procedure remains.
void FakePlatform::DestroyMainWindow(platform::WindowHandle) {
  Log("window.destroy");
  proc_ = nullptr;
  timers_.clear();
}

void FakePlatform::SetWindowSize(platform::WindowHandle, int width, int height) {
  Log("window.size:" + std::to_string(width) + "x" + std::to_string(height));
}

// Activation is delivered synchronously, before ShowWindow returns.
void FakePlatform::ShowWindow(platform::WindowHandle) {
  Log("window.show");
  Message m;
  m.msg = sv::kWmActivate;
  m.wParam = 1;
  Deliver(m);
}

void FakePlatform::HideWindow(platform::WindowHandle) { Log("window.hide"); }
void FakePlatform::MinimizeWindow(platform::WindowHandle) { Log("window.minimize"); }
bool FakePlatform::SetForegroundWindow(platform::WindowHandle) {
  Log("window.foreground");
  return true;
}

// Setting an id again replaces its interval and restarts its due time from now.
void FakePlatform::SetTimer(platform::WindowHandle, uint32_t id, uint32_t ms) {
  Log("timer.on:" + std::to_string(id));
  timers_[id] = {ms, elapsed_ms + ms};
}

void FakePlatform::KillTimer(platform::WindowHandle, uint32_t id) {
  Log("timer.off:" + std::to_string(id));
  timers_.erase(id);
}

void FakePlatform::PostMessage(platform::WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Messages to a window other than 0 or the main one go to posted_elsewhere and never reach the
  // procedure; the log names the target as "0", "main" or its number.
  Log("post:" + std::string(hwnd == 0 ? "0" : hwnd == main_window ? "main" : std::to_string(hwnd)) + ":" + Hex(msg));
  Message m;
  m.hwnd = hwnd;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  if (hwnd != 0 && hwnd != main_window) {
    posted_elsewhere.push_back(m);
    return;
  }
  posted_.push_back(m);
}

// Queued behind earlier posts, so those are handled before the loop sees the quit.
void FakePlatform::PostQuitMessage() {
  Log("quit.post");
  Message m;
  m.msg = sv::kWmQuit;
  posted_.push_back(m);
}

bool FakePlatform::PeekMessageRemove(Message& out) {
  // Due actions run first, since they may post or inject datagrams, and arrivals then become
  // notification posts. Posted messages come out in order before any timer.
  RunDueScheduled();
  NoteArrivals();
  if (!posted_.empty()) {
    out = posted_.front();
    posted_.pop_front();
    return true;
  }
  auto due = timers_.end();
  // The earliest overdue timer fires, and on equal due times the first one met keeps it. It is
  // re-armed from now rather than from its due time, so a timer that is late by several intervals
  // fires once.
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.due <= elapsed_ms && (due == timers_.end() || it->second.due < due->second.due)) due = it;
  if (due == timers_.end()) return false;
  due->second.due = elapsed_ms + due->second.interval;
  out = Message{};
  out.hwnd = main_window;
  out.msg = sv::kWmTimer;
  out.wParam = due->first;
  return true;
}

void FakePlatform::WaitForMessage(uint32_t ms) {
  // Returns at once when a post is waiting; otherwise moves the clock to the next due work or the
  // timeout, whichever is earlier.
  NoteArrivals();
  if (!posted_.empty()) return;
  uint64_t next = std::min(NextDue(), elapsed_ms + ms);
  if (next > elapsed_ms) Advance(next - elapsed_ms);
}

// Bounded by loop_limit_ms, so a test ends even when no quit is posted.
void FakePlatform::RunMessageLoop() { RunUntil(loop_limit_ms); }

uint32_t FakePlatform::RegisterWindowMessage(const std::string& name) {
  // "TaskbarCreated" gets its own id; every other name shares a single one.
  return name == "TaskbarCreated" ? 0xC0DE : 0xC100;
}

std::optional<platform::DrawItemInfo> FakePlatform::ReadDrawItem(intptr_t lParam) {
  // Any nonzero lParam yields the draw_item the test set.
  if (lParam == 0) return std::nullopt;
  return draw_item;
}

// ---- shell ----

bool FakePlatform::ShellNotifyIcon(uint32_t action, const platform::NotifyIconData& data) {
  // The request is recorded even when it is scripted to fail; any nonzero scripted code means
  // failure.
  Log("tray:" + std::to_string(action) + "|info=" + data.szInfo);
  tray_requests.emplace_back(action, data);
  const auto code = Scripted("Shell_NotifyIcon");
  return !code || *code == 0;
}

platform::IconHandle FakePlatform::LoadAppIcon(int id, int width, int height) {
  // Handles come from next_icon_, which predefined icons share, so a test can compare icons_loaded
  // with icons_destroyed.
  ++icons_loaded;
  app_icon_loads.push_back({id, width, height, next_icon_});
  return next_icon_++;
}

void FakePlatform::NotifyDriveChange(const std::string& drive, bool added) {
  shell_drive_events.push_back(std::string(added ? "drive.added:" : "drive.removed:") + drive);
  Log(shell_drive_events.back());
}

// Logs the wait and always succeeds.
bool FakePlatform::FlushDriveNotes(uint32_t ms) {
  Log("drive.flush:" + std::to_string(ms));
  return true;
}

platform::IconHandle FakePlatform::LoadPredefinedIcon(uint16_t id) {
  // Ids not in predefined_icons give 0 and are not counted.
  if (!predefined_icons.count(id)) return 0;
  ++icons_loaded;
  return next_icon_++;
}

void FakePlatform::DrawIcon(uintptr_t, int x, int y, platform::IconHandle) {
  Log("icon.draw:" + std::to_string(x) + "," + std::to_string(y));
}

void FakePlatform::DestroyIcon(platform::IconHandle) { ++icons_destroyed; }

bool FakePlatform::GetCursorPos(int& x, int& y) {
  // On a scripted failure x and y are left untouched.
  if (auto code = Scripted("GetCursorPos"); code && *code != 0) return false;
  x = cursor_x;
  y = cursor_y;
  return true;
}

uint32_t FakePlatform::TrackPopupMenu(platform::WindowHandle, const std::vector<platform::MenuEntry>& items, int x,
                                      int y) {
  // Captions are joined with "|" into one event. With modal_ms set, the loop runs in 10 ms slices
  // so timers and posts keep flowing while the menu is open. EndMenu from a handler ends it with
  // 0, and a quit seen meanwhile is posted again unless menu_swallows_quit is set. Otherwise
  // on_menu picks the command, or 0 if none is set.
  std::string captions;
  for (const auto& e : items) captions += (captions.empty() ? "" : "|") + e.caption;
  Log("menu:" + captions + "@" + std::to_string(x) + "," + std::to_string(y));
  last_menu = items;
  menu_ended_ = false;
  uint64_t until = elapsed_ms + modal_ms;
  while (modal_ms && !menu_ended_ && elapsed_ms < until) {
    if (RunUntil(std::min(until, elapsed_ms + 10))) {
      if (!menu_swallows_quit) PostQuitMessage();
      break;
    }
  }
  if (menu_ended_) return 0;
  return on_menu ? on_menu(items) : 0;
}

void FakePlatform::EndMenu() {
  Log("menu.end");
  menu_ended_ = true;
}

int FakePlatform::MessageBox(platform::WindowHandle, const std::string& text, const std::string& caption,
                             uint32_t flags) {
  // A quit consumed during the modal wait is posted again; the answer comes from on_message_box,
  // or kIdOk if none is set.
  Log("msgbox:" + text + "|" + caption + "|" + Hex(flags));
  if (modal_ms && RunUntil(elapsed_ms + modal_ms)) PostQuitMessage();
  return on_message_box ? on_message_box(text, caption, flags) : sv::kIdOk;
}

// ---- trace ----

platform::WindowHandle FakePlatform::FindWindow(const std::string& className, const std::string& title) {
  // The windows table, keyed "class|title", is checked first; otherwise viewer_present yields a
  // fixed handle for the trace viewer's class and title.
  if (auto w = windows.find(className + "|" + title); w != windows.end()) return w->second;
  return viewer_present && className == "TMainFrame" && title == "TRACE Window" ? 0x7777 : 0;
}

bool FakePlatform::SendCopyData(platform::WindowHandle to, const uint8_t* data, uint32_t size, uint32_t timeoutMs) {
  if (to == 0) return false;
  // The send blocks: no message reaches the agent meanwhile, the clock only moves.
  if (viewer_answer_ms > timeoutMs) {
    elapsed_ms += timeoutMs;
    Log("trace.timeout");
    return false;
  }
  // A reply exactly at the timeout still counts as delivered.
  elapsed_ms += viewer_answer_ms;
  copydata.emplace_back(data, data + size);
  // The text stops at the first NUL or after size bytes, whichever comes first, e.g. "abc\0xyz"
  // with size 7 logs "abc".
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  Log("trace:" + text);
  return true;
}

// ---- registry ----

bool FakePlatform::KeyExists(const std::string& path) const { return registry.count(Lower(path)) != 0; }

// Paths are compared lowercased, value names as given; a missing key and a missing value both read
// as "", the same as an empty value.
std::string FakePlatform::RegString(const std::string& path, const std::string& name) const {
  auto k = registry.find(Lower(path));
  if (k == registry.end()) return "";
  auto v = k->second.find(name);
  return v == k->second.end() ? "" : v->second.data;
}

void FakePlatform::SetRegString(const std::string& path, const std::string& name, const std::string& value,
                                uint32_t type) {
  // Seeds a value of any type without a handle and without logging.
  registry[Lower(path)][name] = {type, value};
}

// The scripted name uses the lowercased path, e.g. "RegOpenKeyEx:" plus the lowercase path, while
// the logs keep the caller's case. A missing key fails with file-not-found unless create is set,
// and every open gets a fresh handle, even for the same path.
uint32_t FakePlatform::RegOpenKey(const std::string& path, bool create, platform::KeyHandle& out) {
  std::string key = Lower(path);
  if (auto code = Scripted("RegOpenKeyEx:" + key); code && *code != sv::kNoError) {
    Log("reg.open-fail:" + path);
    return *code;
  }
  if (!registry.count(key)) {
    if (!create) {
      Log("reg.open-fail:" + path);
      return sv::kErrorFileNotFound;
    }
    registry[key];
    Log("reg.create:" + path);
  }
  Log("reg.open:" + path);
  out = next_key_++;
  open_keys_[out] = key;
  return sv::kNoError;
}

uint32_t FakePlatform::RegQueryValue(platform::KeyHandle key, const std::string& name, uint32_t& type,
                                     std::string& data) {
  // A handle never opened, or already closed, gets access-denied.
  auto k = open_keys_.find(key);
  if (k == open_keys_.end()) return sv::kErrorAccessDenied;
  auto& values = registry[k->second];
  auto v = values.find(name);
  if (v == values.end()) return sv::kErrorFileNotFound;
  type = v->second.type;
  data = v->second.data;
  return sv::kNoError;
}

// Always stored as kRegSz; on_reg_set runs after the store, so it sees the new value.
uint32_t FakePlatform::RegSetString(platform::KeyHandle key, const std::string& name, const std::string& value) {
  auto k = open_keys_.find(key);
  if (k == open_keys_.end()) return sv::kErrorAccessDenied;
  Log("reg.set:" + name + "=" + value);
  registry[k->second][name] = {sv::kRegSz, value};
  if (on_reg_set) on_reg_set(k->second, name, value);
  return sv::kNoError;
}

// The log shows only the byte count, and no hook is called.
uint32_t FakePlatform::RegSetBinary(platform::KeyHandle key, const std::string& name, const std::string& bytes) {
  auto k = open_keys_.find(key);
  if (k == open_keys_.end()) return sv::kErrorAccessDenied;
  Log("reg.set-binary:" + name + ":" + std::to_string(bytes.size()));
  registry[k->second][name] = {sv::kRegBinary, bytes};
  return sv::kNoError;
}

// The mark, then each byte XORed with 0x5a, e.g. 0x41 becomes 0x1B; XOR undoes itself, so
// UnprotectData applies the same step.
std::string FakePlatform::FakeSeal(const std::string& clear) {
  std::string sealed = kSealMark;
  for (char c : clear) sealed += static_cast<char>(c ^ 0x5a);
  return sealed;
}

bool FakePlatform::ProtectData(const std::string& clear, std::string& sealed) {
  // Emptied first, so a failure leaves no output.
  sealed.clear();
  if (Fails("CryptProtectData")) return false;
  sealed = FakeSeal(clear);
  return true;
}

bool FakePlatform::UnprotectData(const std::string& sealed, std::string& clear) {
  clear.clear();
  const std::string mark = kSealMark;
  // Fails on a scripted failure or when the mark is missing; clear stays empty then.
  if (Fails("CryptUnprotectData") || sealed.compare(0, mark.size(), mark) != 0) return false;
  for (size_t i = mark.size(); i < sealed.size(); ++i) clear += static_cast<char>(sealed[i] ^ 0x5a);
  return true;
}

void FakePlatform::RegCloseKey(platform::KeyHandle key) {
  // Unknown or already closed handles are ignored without logging.
  if (open_keys_.erase(key)) Log("reg.close");
}

// ---- network connections ----

uint32_t FakePlatform::WNetAddConnection2(const std::string& localName, const std::string& remoteName,
                                          const std::string& password, const std::string& userName,
                                          uint32_t flags) {
  // The log carries the user and password as given. Scripting can target one local name or all
  // names. On success the mapping becomes live, is remembered only with kConnectUpdateProfile, and
  // sets the drive's bit.
  Log("wnet.add:" + localName + "|" + remoteName + "|user=" + userName + "|pw=" + password + "|flags=" + Hex(flags));
  const uint32_t rc = Scripted("WNetAddConnection2", localName).value_or(sv::kNoError);
  if (rc == sv::kNoError) {
    connections[localName] = remoteName;
    if (flags & sv::kConnectUpdateProfile) remembered[localName] = remoteName;
    int bit = DriveBit(localName);
    if (bit >= 0) drive_mask |= 1u << bit;
  }
  return rc;
}

uint32_t FakePlatform::WNetCancelConnection2(const std::string& name, uint32_t flags, bool force) {
  Log("wnet.cancel:" + name + "|flags=" + std::to_string(flags) + "|force=" + (force ? "1" : "0"));
  // Unscripted, a name with no live connection is not-connected, even if remembered. A live one
  // with open files is refused unless forced. Success clears the drive bit, and drops the
  // remembered entry only with kConnectUpdateProfile.
  const uint32_t rc = Scripted("WNetCancelConnection2", name)
                          .value_or(!connections.count(name)                  ? sv::kErrorNotConnected
                                    : !force && files_open.count(name) != 0 ? sv::kErrorOpenFiles
                                                                             : sv::kNoError);
  if (rc == sv::kNoError) {
    connections.erase(name);
    if (flags & sv::kConnectUpdateProfile) remembered.erase(name);
    int bit = DriveBit(name);
    if (bit >= 0) drive_mask &= ~(1u << bit);
  }
  return rc;
}

uint32_t FakePlatform::WNetGetConnection(const std::string& localName, std::string& remote) {
  Log("wnet.get:" + localName);
  remote.clear();
  // Live connections are checked before remembered ones, so a drive that is only remembered still
  // reports its remote with kNoError.
  for (const auto* table : {&connections, &remembered}) {
    auto it = table->find(localName);
    if (it == table->end()) continue;
    remote = it->second;
    return sv::kNoError;
  }
  return sv::kErrorNotConnected;
}

uint32_t FakePlatform::RememberedDrives() {
  // Only names that are a letter plus a colon set a bit.
  uint32_t mask = 0;
  for (const auto& [local, remote] : remembered) {
    int bit = DriveBit(local);
    if (bit >= 0) mask |= 1u << bit;
  }
  return mask;
}

void FakePlatform::UserCancels(const std::string& local) {
  // Stands for a change made outside the agent: no log and no scripting.
  connections.erase(local);
  remembered.erase(local);
  int bit = DriveBit(local);
  if (bit >= 0) drive_mask &= ~(1u << bit);
}

void FakePlatform::UserMaps(const std::string& local, const std::string& remote, bool remember) {
  connections[local] = remote;
  if (remember) remembered[local] = remote;
  int bit = DriveBit(local);
  if (bit >= 0) drive_mask |= 1u << bit;
}

// ---- sockets ----

bool FakePlatform::SocketsStartup() {
  Log("wsa.startup");
  // Any nonzero scripted code fails startup.
  const auto code = Scripted("WSAStartup");
  return !code || *code == 0;
}

void FakePlatform::SocketsCleanup() { Log("wsa.cleanup"); }

platform::Socket FakePlatform::UdpSocket() {
  // On failure the call logs and returns kInvalidSocket without using a number; otherwise numbers
  // count up from next_socket_.
  if (Fails("socket")) {
    Log("sock.create-fail");
    return platform::kInvalidSocket;
  }
  platform::Socket s = next_socket_++;
  Log("sock.open:" + std::to_string(s));
  return s;
}

bool FakePlatform::SetSockOpt(platform::Socket s, platform::SockOpt opt, uint32_t value, uint32_t value2) {
  std::string name = OptName(opt);
  // The interface option shows as an address, membership as two addresses joined by "@", and
  // anything else as a number. The log comes before the scripted check, which uses the
  // "setsockopt:<name>" key.
  std::string shown = (opt == platform::SockOpt::MulticastIf)     ? FormatIPv4(value)
                      : (opt == platform::SockOpt::AddMembership) ? FormatIPv4(value) + "@" + FormatIPv4(value2)
                                                                  : std::to_string(value);
  Log("sock.opt:" + std::to_string(s) + ":" + name + "=" + shown);
  if (Fails("setsockopt:" + name)) return false;
  // Kept per socket to tag later sends with their interface.
  if (opt == platform::SockOpt::MulticastIf) socket_if_[s] = value;
  return true;
}

bool FakePlatform::Bind(platform::Socket s, uint32_t address, uint16_t port) {
  Log("sock.bind:" + std::to_string(s) + ":" + FormatIPv4(address) + ":" + std::to_string(port));
  return !Fails("bind");
}

bool FakePlatform::SetNonBlocking(platform::Socket s) {
  Log("sock.nonblock:" + std::to_string(s));
  return !Fails("ioctlsocket");
}

bool FakePlatform::SendTo(platform::Socket s, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port) {
  // Logged even when it is scripted to fail; on success the datagram is stored with its socket's
  // interface, or 0 when none was set.
  Log("sock.send:" + std::to_string(s) + ":" + FormatIPv4(address) + ":" + std::to_string(port) + ":" +
      std::to_string(size));
  if (Fails("sendto")) return false;
  SentDatagram d;
  d.socket = s;
  d.multicast_if = socket_if_.count(s) ? socket_if_[s] : 0;
  d.to = address;
  d.port = port;
  d.bytes.assign(data, data + size);
  sent.push_back(d);
  if (on_send) on_send(sent.back());
  return true;
}

bool FakePlatform::Fails(const std::string& call) {
  // Any nonzero scripted code counts as failure; no rule means success.
  const auto code = Scripted(call);
  return code && *code != 0;
}

int FakePlatform::WaitReadable(platform::Socket s, uint32_t ms) {
  Log("sock.select:" + std::to_string(s) + ":" + std::to_string(ms));
  if (Fails("select")) return -1;
  // Returns 1 when a datagram for s waits, 0 on timeout, and -1 on a scripted failure.
  return WaitUntil(ms, [this, s] { return NextFor(s) != inbox.end() ? 1 : 0; });
}

int FakePlatform::WaitEitherReadable(platform::Socket a, platform::Socket b, uint32_t ms) {
  Log("sock.select:" + std::to_string(a) + "+" + std::to_string(b) + ":" + std::to_string(ms));
  if (Fails("select")) return -1;
  // a is checked before b, so when both are ready the result is 1.
  return WaitUntil(ms, [this, a, b] { return NextFor(a) != inbox.end() ? 1 : NextFor(b) != inbox.end() ? 2 : 0; });
}

// Readiness is checked before the clock, so with ms 0 a waiting datagram is still reported. Only
// scheduled actions run while waiting, since they may inject datagrams; timers and messages stay
// pending, as during a blocking select. The max keeps an overdue action from moving the clock
// back.
int FakePlatform::WaitUntil(uint32_t ms, const std::function<int()>& ready) {
  uint64_t target = elapsed_ms + ms;
  for (;;) {
    if (const int which = ready()) return which;
    if (elapsed_ms >= target) return 0;
    uint64_t next = target;
    for (const Scheduled& sc : scheduled_) next = std::min(next, std::max(sc.at, elapsed_ms));
    Advance(next - elapsed_ms);
  }
}

int FakePlatform::RecvFrom(platform::Socket s, uint8_t* buf, uint32_t cap, uint32_t& fromAddress) {
  Log("sock.recv:" + std::to_string(s));
  // A read re-arms the readable notification, so the next arrival posts again.
  if (auto note = readable_notes_.find(s); note != readable_notes_.end()) note->second.armed = true;
  const auto next = NextFor(s);
  // On a scripted failure the datagram stays in the inbox.
  if (Fails("recvfrom") || next == inbox.end()) return -1;
  Datagram d = std::move(*next);
  inbox.erase(next);
  // As the backend does with Windows' WSAEMSGSIZE: a longer datagram yields
  // its first cap bytes and its sender, and the rest is gone.
  if (d.bytes.size() > cap) Log("sock.recv-cut:" + std::to_string(d.bytes.size()) + ">" + std::to_string(cap));
  // E.g. a 1500-byte datagram with cap 512 returns 512 and drops the rest.
  uint32_t n = std::min<uint32_t>(cap, static_cast<uint32_t>(d.bytes.size()));
  if (n) std::memcpy(buf, d.bytes.data(), n);
  fromAddress = d.from;
  return static_cast<int>(n);
}

std::deque<Datagram>::iterator FakePlatform::NextFor(platform::Socket s) {
  // A datagram addressed to kInvalidSocket is for any socket; the oldest match comes first.
  return std::find_if(inbox.begin(), inbox.end(),
                      [s](const Datagram& d) { return d.to == platform::kInvalidSocket || d.to == s; });
}

void FakePlatform::CloseSocket(platform::Socket s) {
  Log("sock.close:" + std::to_string(s));
  // What came for its port alone is lost with it.
  inbox.erase(std::remove_if(inbox.begin(), inbox.end(), [s](const Datagram& d) { return d.to == s; }), inbox.end());
  socket_if_.erase(s);
  readable_notes_.erase(s);
}

// "sock.notify:100"
bool FakePlatform::NotifyReadable(platform::Socket s, platform::WindowHandle hwnd, uint32_t msg) {
  // Starts armed, so a datagram already waiting is posted at the next peek.
  Log("sock.notify:" + std::to_string(s));
  if (Fails("WSAAsyncSelect")) return false;
  readable_notes_[s] = {hwnd, msg, true};
  return true;
}

void FakePlatform::NoteArrivals() {
  // Each armed notification with a datagram waiting posts once, with the socket in wParam and 1 in
  // lParam, and then stays quiet until RecvFrom re-arms it.
  if (inbox.empty()) return;
  for (auto& [s, note] : readable_notes_) {
    if (!note.armed || NextFor(s) == inbox.end()) continue;
    note.armed = false;
    PostMessage(note.hwnd, note.msg, static_cast<uintptr_t>(s), 1);
  }
}

uint32_t FakePlatform::GetAdapters(std::vector<platform::Adapter>& out) {
  if (auto code = Scripted("GetAdaptersInfo"); code && *code != 0) return *code;
  // out is left untouched on a scripted failure.
  out = adapters;
  return sv::kNoError;
}

// "net.neighbour:192.168.1.1"
uint32_t FakePlatform::GetNeighbourMac(uint32_t address, std::string& mac) {
  // Checked in order: scripted failure, then the neighbours table. A first lookup of an address in
  // answers_arp only records its MAC and reports not found, so the second lookup succeeds. Any
  // other address gets any_host_mac, or not found while that is empty.
  Log("net.neighbour:" + FormatIPv4(address));
  if (auto code = Scripted("GetIpNetTable"); code && *code != 0) return *code;
  auto it = neighbours.find(address);
  if (it == neighbours.end()) {
    if (auto asked = answers_arp.find(address); asked != answers_arp.end()) {
      neighbours[address] = asked->second;
      return sv::kErrorNotFound;
    }
    if (any_host_mac.empty()) return sv::kErrorNotFound;
    mac = any_host_mac;
    return sv::kNoError;
  }
  mac = it->second;
  return sv::kNoError;
}

uint32_t FakePlatform::GetBestInterface(uint32_t address, uint32_t& index) {
  if (auto code = Scripted("GetBestInterface"); code && *code != 0) return *code;
  if (auto it = routes.find(address); it != routes.end()) {
    index = it->second;
    return sv::kNoError;
  }
  for (const platform::Adapter& a : adapters)
    for (const platform::AdapterAddress& entry : a.addresses) {
      auto own = platform::ParseIPv4(entry.address);
      auto mask = platform::ParseIPv4(entry.mask);
      if (own && mask && *own != 0 && (*own & *mask) == (address & *mask)) {
        index = a.index;
        return sv::kNoError;
      }
    }
  return sv::kErrorNotFound;
}

platform::NetworkCategory FakePlatform::GetNetworkCategory(const platform::Adapter& adapter) {
  // Adapters without an entry count as Private.
  auto it = categories.find(adapter.index);
  return it == categories.end() ? platform::NetworkCategory::Private : it->second;
}

// "net.watch" / "net.unwatch"
bool FakePlatform::WatchSystemChanges(platform::WindowHandle hwnd, uint32_t msg) {
  Log("net.watch");
  // The window and message are kept so that NetworkChanges can post to them.
  if (auto code = Scripted("NotifyIpInterfaceChange"); code && *code != 0) return false;
  watch_window = hwnd;
  watch_message = msg;
  return true;
}

void FakePlatform::StopWatchingSystemChanges() {
  // Logs only when something was being watched.
  if (watch_window) Log("net.unwatch");
  watch_window = 0;
  watch_message = 0;
}

void FakePlatform::NetworkChanges() {
  // A test's trigger; it does nothing while nothing is watched.
  if (watch_window) PostMessage(watch_window, watch_message, 0, 0);
}

// "shell.open:Z:\"
bool FakePlatform::OpenInExplorer(const std::string& path) {
  Log("shell.open:" + path);
  // The path is recorded even when it is scripted to fail; any nonzero code fails.
  opened.push_back(path);
  return !Scripted("ShellExecute").value_or(0);
}

// ---- pairing from the PC ----

// "process.start:PATH"
bool FakePlatform::StartProgram(const std::string& path) {
  Log("process.start:" + path);
  // On a scripted failure the path is not recorded and on_start_program is not called.
  if (Scripted("CreateProcess").value_or(0) != 0) return false;
  started.push_back(path);
  if (on_start_program) on_start_program(path);
  return true;
}

// "dialog:TITLE|PROMPT|OK|CANCEL", then "dialog.ok" or "dialog.cancel"
bool FakePlatform::PairDialog(platform::WindowHandle, const platform::PairDialogTexts& texts, std::string& typed) {
  // Only one dialog at a time: a second call, e.g. from a handler during the modal loop, logs
  // "dialog.refused" and returns false. EndPairDialog or a quit ends the dialog as cancelled, and
  // so does on_pair_dialog returning nullopt or being unset; typed is filled only on ok.
  typed.clear();
  if (dialog_open_) {
    Log("dialog.refused");
    return false;
  }
  Log("dialog:" + texts.title + "|" + texts.prompt + "|" + texts.ok + "|" + texts.cancel);
  dialog_open_ = true;
  dialog_ended_ = false;
  // The dialog's modal loop: timers and posted messages run meanwhile, and a
  // quit message closes it and is put back, as the system's loop does.
  if (modal_ms && RunUntil(elapsed_ms + modal_ms)) {
    PostQuitMessage();
    dialog_ended_ = true;
  }
  std::optional<std::string> answer;
  if (!dialog_ended_ && on_pair_dialog) answer = on_pair_dialog(texts);
  dialog_open_ = false;
  Log(answer ? "dialog.ok" : "dialog.cancel");
  if (!answer) return false;
  typed = *answer;
  return true;
}

void FakePlatform::EndPairDialog() {
  // Ignored when no dialog is open.
  if (!dialog_open_) return;
  Log("dialog.end");
  dialog_ended_ = true;
}

std::optional<platform::CopyData> FakePlatform::ReadCopyData(intptr_t lParam) {
  // Records exist only while DeliverCopyData is delivering, so an lParam kept past that reads as
  // nullopt.
  auto it = copydata_records_.find(lParam);
  if (it == copydata_records_.end()) return std::nullopt;
  return it->second;
}

intptr_t FakePlatform::DeliverCopyData(const platform::CopyData& data) {
  // lParam is a base plus the number of live records, so a delivery nested inside a handler gets a
  // different value. The record is erased after the procedure returns, and its result is passed
  // back.
  const intptr_t lParam = 0xC0DA7A + static_cast<intptr_t>(copydata_records_.size());
  copydata_records_[lParam] = data;
  Message m;
  m.msg = sv::kWmCopyData;
  m.lParam = lParam;
  Deliver(m);
  copydata_records_.erase(lParam);
  return m.result;
}

// "copydata:WINDOW:TAG:SIZE" (the bytes themselves stay out of the record)
bool FakePlatform::SendCopyDataTagged(platform::WindowHandle to, const platform::CopyData& data, uint32_t,
                                      intptr_t& answer) {
  // Fails with answer 0 when the target is 0, no on_copydata is set, or the handler returns
  // nullopt; the timeout is not used.
  Log("copydata:" + Hex(static_cast<uint32_t>(to)) + ":" + Hex(static_cast<uint32_t>(data.tag)) + ":" +
      std::to_string(data.bytes.size()));
  answer = 0;
  if (to == 0 || !on_copydata) return false;
  const auto got = on_copydata(to, data);
  if (!got) return false;
  answer = *got;
  return true;
}

}  // namespace fake
