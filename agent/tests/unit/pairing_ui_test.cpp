// Pairing from the PC as the user and a deployment script meet it: the menu
// command, the dialog, the balloon or notice of each outcome, and
// `Shelvar.exe /pair CODE` on both of its sides.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "app/pair_request.h"
#include "platform/codes.h"
#include "protocol/pairing_code.h"
#include "unit/agent_fixture.h"

using test::Agent;

namespace {

// English caption of the pairing command. It is the text shown when the language file has no such
// entry.
const char kPairCommand[] = "Pair with a box...";
// English built-in text, shown because the fixture's language file has only the first six texts.
const char kNoAnswer[] =
    "No box answered the pairing code: it is mistyped, already used or expired (a code works once, for ten "
    "minutes). Ask the box for a new code.";
const char kTypo[] =
    "The pairing code has a typo: check it against the code the box printed and type it again. Nothing was sent.";

// A code as the box prints it, with a blank and a lower-case letter as a user types it.
std::string TypedCode() {
  // Fails the test if no new code can be made.
  std::string canonical;
  EXPECT_TRUE(discovery::NewPairingCode(canonical));
  std::string typed = discovery::FormatPairingCode(canonical);
  // A blank goes in at index 5 and the first character is lowered; CleanPairingCode must undo
  // both.
  typed.insert(5, " ");
  typed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(typed[0])));
  return typed;
}

// One data character changed: the check character no longer fits.
std::string Canonical(const std::string& typed) {
  // The cleaned code, which is the form the agent must be handed. Fails the test unless the check
  // is Ok.
  std::string canonical;
  EXPECT_EQ(discovery::CleanPairingCode(typed, canonical), discovery::CodeCheck::Ok);
  return canonical;
}

std::string Mistyped(std::string typed) {
  // The third character from the end is swapped between '7' and '8', so it always changes.
  char& c = typed[typed.size() - 3];
  c = c == '7' ? '8' : '7';
  return typed;
}

void RightClick(Agent& a) {
  // The tray icon's right-button-up notification, delivered straight to WndProc.
  vcl::Message m;
  m.hwnd = a.form->Handle();
  m.msg = sv::kWmTrayNotify;
  m.lParam = sv::kWmRButtonUp;
  a.form->WndProc(m);
}

std::vector<std::string> Captions(const std::vector<platform::MenuEntry>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) out.push_back(e.caption);
  return out;
}

// The user opens the menu, chooses the pairing command and types `typed` (nullopt: Cancel).
void PairFromMenu(Agent& a, std::optional<std::string> typed) {
  // The menu picks the pairing command and the dialog returns `typed`. on_menu is reset afterwards
  // so later clicks choose nothing.
  a.os.on_menu = [&a](const std::vector<platform::MenuEntry>&) { return a.form->Pair1.Command; };
  a.os.on_pair_dialog = [typed](const platform::PairDialogTexts&) { return typed; };
  RightClick(a);
  a.os.on_menu = nullptr;
}

std::vector<std::string> Notices(const fake::FakePlatform& os) {
  std::vector<std::string> out;
  for (const auto& [action, r] : os.tray_requests)
    if (!r.szInfo.empty()) out.push_back(r.szInfo);
  return out;
}

// Datagrams sent to the discovery port by the pairing (the receive cycles' requests aside).
size_t PairRequestsSent(const fake::FakePlatform& os) {
  size_t n = 0;
  // Counts every datagram whose size is not 4096 bytes.
  for (const auto& d : os.sent) n += d.bytes.size() != 4096;
  return n;
}

}  // namespace

TEST(PairMenu, SitsJustAboveTheExitCommandWithOrWithoutDrives) {
  Agent a;
  // With no drives, the menu holds only the pairing command and Exit.
  RightClick(a);
  EXPECT_EQ(Captions(a.os.last_menu), (std::vector<std::string>{kPairCommand, "Exit"}));

  TMainForm& f = *a.form;
  std::strcpy(f.router_info.router_ipaddr, "192.168.7.1");
  // Slots 0 and 3 get Z: and Y:, which show as the two removal entries.
  for (unsigned slot : {0u, 3u}) {
    f.usb_device[slot] = "Share" + std::to_string(slot);
    f.Edit1.Text = "\\\\192.168.7.1\\Share" + std::to_string(slot);
    f.Edit3.Text.clear();
    f.ConnectShare(slot);
  }
  // A visible trust command sits between the drives and the pairing command.
  f.Trust1.Caption = "Trust Vela";
  f.Trust1.Visible = true;
  RightClick(a);
  EXPECT_EQ(Captions(a.os.last_menu),
            (std::vector<std::string>{"Remove Z:", "Remove Y:", "Trust Vela", kPairCommand, "Exit"}));
}

TEST(PairTexts, ComeFromTheLanguageFileAndAnOlderFileFallsBackToEnglish) {
  {
    Agent a;  // a language file with the first six texts only
    EXPECT_EQ(a.form->Pair1.Caption, kPairCommand);
    EXPECT_EQ(a.form->lang_text_21, "Pair with a box");
    EXPECT_EQ(a.form->lang_text_25, "Paired with");
    EXPECT_EQ(a.form->lang_text_27, kNoAnswer);
  }
  // The agent is created later, after its own language file has been written.
  Agent a(true, false);
  std::vector<std::string> texts = test::kEnglish;
  // The list gets 19 entries, so "Text 20" becomes the twentieth.
  texts.resize(19, "x");
  for (int i = 20; i <= 29; ++i) texts.push_back("Text " + std::to_string(i));
  a.os.SetLanguageFile(test::kExeDir, "Shelvar.ini", "English", texts);
  a.Create();
  EXPECT_EQ(a.form->Pair1.Caption, "Text 20");
  const std::string* loaded[] = {&a.form->lang_text_20, &a.form->lang_text_21, &a.form->lang_text_22,
                                 &a.form->lang_text_23, &a.form->lang_text_24, &a.form->lang_text_25,
                                 &a.form->lang_text_26, &a.form->lang_text_27, &a.form->lang_text_28,
                                 &a.form->lang_text_29};
  for (int i = 20; i <= 29; ++i) EXPECT_EQ(*loaded[i - 20], "Text " + std::to_string(i));
  PairFromMenu(a, std::nullopt);
  // The dialog event joins title, prompt, OK and Cancel with '|'; these come from texts 21 to 24.
  EXPECT_EQ(a.os.Events("dialog:"), std::vector<std::string>{"dialog:Text 21|Text 22|Text 23|Text 24"});
}

TEST(PairDialog, CancelStartsNothing) {
  Agent a;
  a.os.ClearTimeline();
  a.os.tray_requests.clear();
  PairFromMenu(a, std::nullopt);
  EXPECT_EQ(a.os.Events("dialog"), (std::vector<std::string>{
                                       "dialog:Pair with a box|Type the code that the box printed:|OK|Cancel",
                                       "dialog.cancel"}));
  // A full minute of virtual time shows that nothing starts later either.
  a.os.RunFor(60000);
  EXPECT_EQ(PairRequestsSent(a.os), 0u);
  EXPECT_TRUE(Notices(a.os).empty());
}

TEST(PairDialog, ATypoIsToldOnceAndSendsNothing) {
  Agent a;
  a.os.tray_requests.clear();
  PairFromMenu(a, Mistyped(TypedCode()));
  a.os.RunFor(60000);
  EXPECT_EQ(PairRequestsSent(a.os), 0u);
  EXPECT_EQ(Notices(a.os), std::vector<std::string>{kTypo});
}

TEST(PairDialog, ACodeThatNoBoxAnswersIsToldOnce) {
  Agent a;
  a.os.tray_requests.clear();
  PairFromMenu(a, TypedCode());
  a.os.RunFor(60000);
  EXPECT_EQ(Notices(a.os), std::vector<std::string>{kNoAnswer});
}

TEST(PairDialog, OneAtATimeAndThePollsGoOnWhileItIsOpen) {
  Agent a;
  // The fake's modal dialog stays open for 12000 ms of virtual time.
  a.os.modal_ms = 12000;
  a.os.ClearTimeline();
  a.os.on_pair_dialog = [&a](const platform::PairDialogTexts&) -> std::optional<std::string> {
    // The re-entrant click must not open a second dialog.
    a.form->Pair1Click();  // the menu chosen again while the dialog is open
    return std::nullopt;
  };
  a.form->Pair1Click();
  EXPECT_EQ(a.os.Events("dialog:").size(), 1u);
  // Two receive cycles ran inside the dialog's loop.
  EXPECT_GE(a.os.Events("wsa.startup").size(), 2u);
  // The flag is cleared once the dialog closes.
  EXPECT_FALSE(a.form->pair_dialog_open);
}

TEST(PairDialog, TheStopClosesItAndNothingIsStarted) {
  Agent a;
  a.os.modal_ms = 5000;
  a.os.on_pair_dialog = [](const platform::PairDialogTexts&) { return std::optional<std::string>(TypedCode()); };
  // The close message arrives 1 s into the dialog. The dialog ends and counts as cancelled, even
  // though its handler returns a code.
  a.os.SendAt(a.os.elapsed_ms + 1000, sv::kWmCloseAgent);
  a.os.tray_requests.clear();
  a.form->Pair1Click();
  EXPECT_EQ(a.os.Events("dialog."), (std::vector<std::string>{"dialog.end", "dialog.cancel"}));
  EXPECT_TRUE(a.app.Terminated());
  EXPECT_EQ(PairRequestsSent(a.os), 0u);
  EXPECT_TRUE(Notices(a.os).empty());
}

TEST(PairOutcomes, EachHasItsBalloonOrNotice) {
  struct Case {
    PairOutcome outcome;
    std::string notice;
    bool cleared;  // by Timer2, as a drive's balloon; a failure's notice stays
  } cases[] = {
      {PairOutcome::Paired, "Paired with Den box?x", true},
      {PairOutcome::BadCode, kTypo, false},
      {PairOutcome::NoAnswer, kNoAnswer, false},
      {PairOutcome::Refused, "The box refused to pair with this PC. Ask the box for a new code and try again.", false},
      {PairOutcome::Busy, "A pairing is already under way. Wait for its result, then try again.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    Agent a;
    a.os.RunFor(20000);  // past the start-up notice's clearing
    a.os.tray_requests.clear();
    // The newline in the name comes out as '?' in the balloon, as the first case expects.
    a.form->ShowPairOutcome(c.outcome, "Den box\nx");
    EXPECT_EQ(Notices(a.os), std::vector<std::string>{c.notice});
    EXPECT_EQ(a.form->notice_timer.Enabled(), c.cleared);
  }
}

// ------------------------------------------------------------ /pair, the agent's side

namespace {

// Fake window handle of the requester; Answers finds the agent's replies by it.
constexpr platform::WindowHandle kRequester = 0x4242;

intptr_t HandOver(Agent& a, const std::string& typed) {
  // Returns what the agent's handler gave back: kPairRequestTaken or 0.
  return a.os.DeliverCopyData(EncodePairRequest(kRequester, typed));
}

std::vector<uintptr_t> Answers(const fake::FakePlatform& os) {
  std::vector<uintptr_t> out;
  // The wParam of each kWmPairResult posted to the requester.
  for (const auto& m : os.posted_elsewhere)
    if (m.hwnd == kRequester && m.msg == sv::kWmPairResult) out.push_back(m.wParam);
  return out;
}

}  // namespace

TEST(PairRequest, TheAgentPairsAndAnswersTheRequesterOnce) {
  struct Case {
    std::string typed;
    uintptr_t exit;
    const char* notice;
  } cases[] = {
      {TypedCode(), kPairExitNoAnswer, kNoAnswer},
      {Mistyped(TypedCode()), kPairExitTypo, kTypo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Agent a;
    a.os.tray_requests.clear();
    EXPECT_EQ(HandOver(a, c.typed), kPairRequestTaken);
    a.os.RunFor(60000);
    EXPECT_EQ(Answers(a.os), std::vector<uintptr_t>{c.exit});
    EXPECT_EQ(Notices(a.os), std::vector<std::string>{c.notice});
    // Nothing of the code reaches the trace.
    for (const std::string& line : a.os.Traces()) EXPECT_EQ(line.find(c.typed.substr(6, 4)), std::string::npos) << line;
  }
}

TEST(PairRequest, WhileTheDialogsPairingRunsTheRequesterHearsBusy) {
  Agent a;
  a.os.tray_requests.clear();
  PairFromMenu(a, TypedCode());  // no box answers: the attempt runs for a while
  // The request is taken at once; Busy comes later, as its answer.
  EXPECT_EQ(HandOver(a, TypedCode()), kPairRequestTaken);
  a.os.RunFor(60000);
  EXPECT_EQ(Answers(a.os), std::vector<uintptr_t>{kPairExitBusy});
  EXPECT_EQ(Notices(a.os), (std::vector<std::string>{
                               "A pairing is already under way. Wait for its result, then try again.", kNoAnswer}));
}

TEST(PairRequest, AMalformedOneIsTracedAndChangesNothing) {
  Agent a;
  a.os.ClearTimeline();
  platform::CopyData other;
  other.tag = 0;  // not ours: another program's WM_COPYDATA
  other.bytes = "12345678" + TypedCode();
  // Another program's data returns 0 and leaves no trace line.
  EXPECT_EQ(a.os.DeliverCopyData(other), 0);
  platform::CopyData shortOne = EncodePairRequest(kRequester, "");
  shortOne.bytes.resize(5);
  platform::CopyData longOne = EncodePairRequest(kRequester, "");
  // 308 bytes in all, so an encoded request with an empty code is 8 bytes long.
  longOne.bytes += std::string(300, 'A');
  EXPECT_EQ(a.os.DeliverCopyData(shortOne), 0);
  EXPECT_EQ(a.os.DeliverCopyData(longOne), 0);
  EXPECT_EQ(a.os.Traces(), (std::vector<std::string>{"Pair request refused: malformed (5 bytes)",
                                                     "Pair request refused: malformed (308 bytes)"}));
  a.os.RunFor(20000);
  EXPECT_TRUE(Answers(a.os).empty());
  EXPECT_EQ(PairRequestsSent(a.os), 0u);
}

TEST(PairRequest, AnAgentThatStopsTakesNone) {
  Agent a;
  // After StopWork, the handler takes no request and returns 0.
  a.form->StopWork();
  EXPECT_EQ(HandOver(a, TypedCode()), 0);
  a.os.RunFor(20000);
  EXPECT_TRUE(Answers(a.os).empty());
}

// ------------------------------------------------------------ /pair, the requester's side

namespace {

constexpr platform::WindowHandle kAgentWindow = 0x5150;

struct Requester {
  fake::FakePlatform os;
  std::vector<std::string> handed;  // the codes that reached the agent
  // The running agent takes the request and answers `exit` after 3 s.
  void AgentAnswers(uintptr_t exit, int busyFirst = 0) {
    // Registers kAgentWindow under the key that the requester looks up.
    os.windows["TMainForm|Shelvar"] = kAgentWindow;
    os.on_copydata = [this, exit, busyFirst](platform::WindowHandle to,
                                             const platform::CopyData& data) -> std::optional<intptr_t> {
      platform::WindowHandle reply = 0;
      std::string typed;
      // Data sent to another window, or data that cannot be decoded, gets 0.
      if (to != kAgentWindow || !DecodePairRequest(data, reply, typed)) return 0;
      handed.push_back(typed);
      // The first busyFirst requests get 0, as an agent still starting would give.
      if (static_cast<int>(handed.size()) <= busyFirst) return 0;  // still starting up
      // The outcome is posted to the reply handle three seconds later, so the requester has to
      // wait for it.
      os.At(os.elapsed_ms + 3000, [this, reply, exit] { os.PostMessage(reply, sv::kWmPairResult, exit, 0); });
      return kPairRequestTaken;
    };
  }
  int Run(std::vector<std::string> args) {
    // Returns ShelvarMain's exit code.
    os.arguments = std::move(args);
    return ShelvarMain(os);
  }
};

}  // namespace

TEST(PairCommand, ExitsWithTheAgentsOutcome) {
  for (uintptr_t exit : {kPairExitPaired, kPairExitNoAnswer, kPairExitRefused, kPairExitBusy, kPairExitTypo}) {
    SCOPED_TRACE(exit);
    Requester r;
    r.AgentAnswers(exit);
    const std::string typed = TypedCode();
    EXPECT_EQ(r.Run({"/pair", typed}), static_cast<int>(exit));
    // The agent is handed the cleaned code, not the text as typed.
    EXPECT_EQ(r.handed, std::vector<std::string>{Canonical(typed)}) << "the code as the box printed it";
    // An agent that is already running means no process is started and nothing is traced.
    EXPECT_TRUE(r.os.started.empty());
    EXPECT_TRUE(r.os.Traces().empty());
  }
}

TEST(PairCommand, ACodeInPiecesInCapitalsOrInAPasteOfAnyLengthIsOneCode) {
  const std::string typed = TypedCode();
  // A paste from a chat: each character wrapped in bidi marks, far past 256 bytes.
  std::string wrapped;
  // Each character is wrapped in multi-byte marks that the cleaning must strip.
  for (char c : typed) wrapped += std::string("\xE2\x81\xA7") + c + "\xE2\x81\xA9\xE2\x80\x8F";
  ASSERT_GT(wrapped.size(), 256u);
  // "/PAIR" in capitals with the code split across two arguments, then the long wrapped paste.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"/PAIR", typed.substr(0, 9), typed.substr(9)}, {"/pair", wrapped}}) {
    Requester r;
    r.AgentAnswers(kPairExitPaired);
    EXPECT_EQ(r.Run(args), kPairExitPaired);
    EXPECT_EQ(r.handed, std::vector<std::string>{Canonical(typed)});
  }
}

TEST(PairCommand, ATypoOrNoCodeEndsAtOnceAndReachesNoAgent) {
  for (auto [args, exit] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"/pair"}, kPairExitUsage}, {{"/pair", Mistyped(TypedCode())}, kPairExitTypo}, {{"/pair", "hello"}, kPairExitTypo}}) {
    Requester r;
    r.AgentAnswers(kPairExitPaired);
    EXPECT_EQ(r.Run(args), exit);
    EXPECT_TRUE(r.handed.empty());
    EXPECT_TRUE(r.os.Events("process.start").empty());
    // Zero elapsed time means the requester waited for nothing.
    EXPECT_EQ(r.os.elapsed_ms, 0u);
  }
}

TEST(PairCommand, StartsTheAgentWhenNoneRunsAndWaitsUntilItTakesTheCode) {
  Requester r;
  // Starting the agent schedules its window two seconds later. With busyFirst 2, the first two
  // requests are refused, so three are handed in all.
  r.os.on_start_program = [&r](const std::string&) {
    // The agent's window comes two seconds later; it takes requests once its
    // language file is loaded.
    r.os.At(r.os.elapsed_ms + 2000, [&r] { r.AgentAnswers(kPairExitPaired, 2); });
  };
  EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitPaired);
  // The requester starts its own module path.
  EXPECT_EQ(r.os.started, std::vector<std::string>{r.os.module_path});
  EXPECT_EQ(r.handed.size(), 3u);
}

TEST(PairCommand, AnAgentOnItsWayUpIsNotStartedTwice) {
  Requester r;
  // The named mutex already exists, as it would while an agent is starting; the window then
  // appears at 1 s.
  r.os.existing_mutexes.insert("Tarnic_Shelvar");
  r.os.At(1000, [&r] { r.AgentAnswers(kPairExitRefused); });
  EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitRefused);
  EXPECT_TRUE(r.os.started.empty());
}

TEST(PairCommand, NoAgentReachedOrAnsweringIsItsOwnExitCode) {
  {  // the agent cannot be started
    Requester r;
    // Every CreateProcess call is scripted to return 2.
    r.os.script.Always("CreateProcess", 2);
    EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitNoAgent);
  }
  {  // started, but no window ever comes
    Requester r;
    EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitNoAgent);
    EXPECT_EQ(r.os.started.size(), 1u);
    // The requester gives up on a missing window between 30 s and 31 s.
    EXPECT_GE(r.os.elapsed_ms, 30000u);
    EXPECT_LT(r.os.elapsed_ms, 31000u);
  }
  {  // the agent stops before it answers
    Requester r;
    r.AgentAnswers(kPairExitPaired);
    // The window vanishes at 1 s, before the answer due at 3 s, and the requester notices before 3
    // s.
    r.os.At(1000, [&r] { r.os.windows.clear(); });
    EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitNoAgent);
    EXPECT_LT(r.os.elapsed_ms, 3000u);
  }
  {  // an answer that is no outcome
    Requester r;
    // kPairExitUsage is no outcome the agent may answer, so it ends as NoAgent.
    r.AgentAnswers(kPairExitUsage);
    EXPECT_EQ(r.Run({"/pair", TypedCode()}), kPairExitNoAgent);
  }
}
