// `Shelvar.exe /pair CODE`: the hand-over of a pairing code from a deployment
// script to the running agent, and the exit codes that tell the script how it
// went.
#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

// The exit codes of `Shelvar.exe /pair CODE`. The agent posts the same
// number back to the requester's window.
enum PairExit : int {
  kPairExitPaired = 0,
  kPairExitUsage = 1,     // no code on the command line
  kPairExitTypo = 2,      // the code has a typo; nothing was sent
  kPairExitNoAnswer = 3,  // no box answered: wrong, used or expired code
  kPairExitRefused = 4,   // the box refused
  kPairExitBusy = 5,      // a pairing is already under way
  kPairExitNoAgent = 6,   // the agent could not be reached or started, or stopped before it answered
};

// The WM_COPYDATA answer of an agent that took the request; any other answer
// (0 while it starts up or stops) means: ask again.
constexpr intptr_t kPairRequestTaken = 1;

// The request's bytes: the requester's window (8 bytes, little-endian), then
// the code as typed.
platform::CopyData EncodePairRequest(platform::WindowHandle reply_to, const std::string& typed);
// False for anything that is not such a request (another tag, too short, too long).
bool DecodePairRequest(const platform::CopyData& data, platform::WindowHandle& reply_to, std::string& typed);

// Overwrites a code (or a request that carries one) before it is let go.
inline void WipeText(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// The whole run of `Shelvar.exe /pair ...`; args are the program's arguments,
// "/pair" first. Returns the exit code.
int RunPairCommand(const std::vector<std::string>& args);
// True when the arguments ask for that run.
bool IsPairCommand(const std::vector<std::string>& args);
