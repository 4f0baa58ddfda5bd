// `Shelvar.exe /pair CODE`: a short-lived process that hands the code to the
// running agent of this user (starting it when none runs), waits for the
// outcome and ends with its exit code. The code itself never reaches the
// trace: a trace viewer may be anyone's.
#include <cctype>

#include "app/agent_names.h"
#include "app/pair_request.h"
#include "platform/codes.h"
#include "protocol/pairing_code.h"

using platform::Os;

namespace {

// Longer than any code pasted with its dashes and blanks.
constexpr size_t kMaxTyped = 256;
constexpr uint32_t kSendTimeoutMs = 5000;
// An agent started for the request has its window and language file within
// seconds; a slow logon may take longer.
constexpr uint32_t kReachMs = 30000;
constexpr uint32_t kRetryMs = 250;
// The agent answers within its own bounded wait for the box; this only keeps a
// lost answer from holding a deployment script forever.
constexpr uint32_t kOutcomeMs = 120000;
constexpr uint32_t kAliveCheckMs = 500;

bool IsExitFromAgent(uintptr_t code) {
  switch (code) {
    case kPairExitPaired:
    case kPairExitTypo:
    case kPairExitNoAnswer:
    case kPairExitRefused:
    case kPairExitBusy:
      return true;
    default:
      return false;
  }
}

// Finds the running agent, starting one when none runs, until it takes the
// request; the agent's window, or 0.
platform::WindowHandle HandOver(const platform::CopyData& request) {
  const uint32_t start = Os().GetTickCount();
  bool started = false;
  for (;;) {
    const platform::WindowHandle agent = Os().FindWindow(kAgentClass, kAgentTitle);
    intptr_t answer = 0;
    if (agent && Os().SendCopyDataTagged(agent, request, kSendTimeoutMs, answer) && answer == kPairRequestTaken)
      return agent;
    // No window and no instance mutex: no agent runs for this user. A mutex
    // without a window is an agent on its way up: wait for it.
    if (!agent && !started && !Os().OpenNamedMutex(kMutexName)) {
      if (!Os().StartProgram(Os().GetModuleFileName())) return 0;
      started = true;
    }
    if (Os().GetTickCount() - start >= kReachMs) return 0;
    Os().WaitForMessage(kRetryMs);
  }
}

int AwaitOutcome(platform::WindowHandle self, platform::WindowHandle agent) {
  const uint32_t start = Os().GetTickCount();
  uint32_t last_look = start;
  for (;;) {
    platform::Message m;
    while (Os().PeekMessageRemove(m))
      if (m.msg == sv::kWmPairResult && m.hwnd == self)
        return IsExitFromAgent(m.wParam) ? static_cast<int>(m.wParam) : kPairExitNoAgent;
    const uint32_t now = Os().GetTickCount();
    if (now - start >= kOutcomeMs) return kPairExitNoAgent;
    // An agent that stopped meanwhile never answers.
    if (now - last_look >= kAliveCheckMs) {
      last_look = now;
      if (Os().FindWindow(kAgentClass, kAgentTitle) != agent) return kPairExitNoAgent;
    }
    Os().WaitForMessage(kAliveCheckMs);
  }
}

}  // namespace

platform::CopyData EncodePairRequest(platform::WindowHandle reply_to, const std::string& typed) {
  platform::CopyData data;
  data.tag = sv::kCopyDataPairRequest;
  const uint64_t window = reply_to;
  for (int i = 0; i < 8; ++i) data.bytes += static_cast<char>((window >> (8 * i)) & 0xFF);
  data.bytes += typed.substr(0, kMaxTyped);
  return data;
}

bool DecodePairRequest(const platform::CopyData& data, platform::WindowHandle& reply_to, std::string& typed) {
  if (data.tag != sv::kCopyDataPairRequest || data.bytes.size() < 8 || data.bytes.size() > 8 + kMaxTyped) return false;
  uint64_t window = 0;
  for (int i = 7; i >= 0; --i) window = (window << 8) | static_cast<uint8_t>(data.bytes[i]);
  if (window == 0 || window > UINTPTR_MAX) return false;
  reply_to = static_cast<platform::WindowHandle>(window);
  typed = data.bytes.substr(8);
  return true;
}

bool IsPairCommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::string first = args[0];
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first == "/pair" || first == "-pair";
}

int RunPairCommand(const std::vector<std::string>& args) {
  // A code pasted without quotes arrives in pieces, split at its blanks.
  std::string typed;
  for (size_t i = 1; i < args.size(); ++i) typed += (i > 1 ? " " : "") + args[i];
  if (typed.empty()) return kPairExitUsage;
  // A typo is caught here, before an agent is asked or started; the agent is
  // handed the code as the box printed it, whatever a paste brought along.
  std::string canonical;
  const bool clean = discovery::CleanPairingCode(typed, canonical) == discovery::CodeCheck::Ok;
  WipeText(typed);
  if (!clean) return kPairExitTypo;
  const platform::WindowHandle self = Os().CreateMainWindow("TShelvarPairRequest", "Shelvar /pair", [](platform::Message&) {});
  if (!self) {
    WipeText(canonical);
    return kPairExitNoAgent;
  }
  platform::CopyData request = EncodePairRequest(self, canonical);
  WipeText(canonical);
  const platform::WindowHandle agent = HandOver(request);
  WipeText(request.bytes);
  const int outcome = agent ? AwaitOutcome(self, agent) : kPairExitNoAgent;
  Os().DestroyMainWindow(self);
  return outcome;
}
