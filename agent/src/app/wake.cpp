// Waking up: after a resume, a network change or the session's unlock the
// agent polls at once and again a few seconds later, while the network comes
// up. The notifications only hasten the polls; Timer1 stays the mechanism, so
// nothing waits for a notification that never comes.
#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {

// A burst of interface changes (an adapter going down and up, its addresses
// coming one by one) makes one early poll, this long after the first of them.
constexpr uint32_t kFirstPollMs = 250;
// Wi-Fi takes a few seconds to join and get its address after a resume.
constexpr uint32_t kSecondPollMs = 4000;
// After a resume the network needs time before its silence means anything.
constexpr uint32_t kResumeGraceMs = 30000;

bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

}  // namespace

bool TMainForm::HandleWakeMessage(vcl::Message& m) {
  if (m.msg == sv::kWmPowerBroadcast) {
    // Windows sends both resume events after a wake by the user; one burst of polls serves them.
    if (m.wParam == sv::kPbtApmResumeAutomatic || m.wParam == sv::kPbtApmResumeSuspend) WakeUp(true);
    m.result = 1;
    return true;
  }
  if (m.msg == sv::kWmNetworkChanged) {
    network_changed = true;
    group_rejoin = true;  // memberships may have gone with an adapter: the wake poll joins afresh
    WakeUp(false);
    return true;
  }
  if (m.msg == sv::kWmWtsSessionChange && m.wParam == sv::kWtsSessionUnlock) {
    WakeUp(false);
    return true;
  }
  return false;
}

void TMainForm::WakeUp(bool resumed) {
  if (stopping) return;
  const uint32_t now = Os().GetTickCount();
  if (resumed) {
    // What was heard or not before the sleep says nothing about the network now.
    in_grace = true;
    grace_until = now + kResumeGraceMs;
    unheard_cycles = 0;
  }
  // Sent from another thread or process, this message can arrive inside a
  // discarding wait: the polls run from the wake timer, never from here.
  const bool pending = !wake_polls.empty() && !TickReached(now, wake_polls.front());
  if (!pending) wake_polls = {now + kFirstPollMs};
  wake_polls.resize(1);
  wake_polls.push_back(now + kSecondPollMs);
  Trace(std::string(resumed ? "Resumed" : "Network changed") + (pending ? ": poll already due" : ": polling now"));
  wake_timer.SetEnabled(true);
}

void TMainForm::Timer6Timer() {
  if (!wake_polls.empty() && TickReached(Os().GetTickCount(), wake_polls.front())) {
    wake_polls.erase(wake_polls.begin());
    TraceCycleBegins();  // a poll of its own, with the trace's own budget
    Timer1Timer();
  }
  if (wake_polls.empty() && !stopping) wake_timer.SetEnabled(false);
}
