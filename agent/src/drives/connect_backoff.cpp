/*
 * Tracks, for each slot, the failures in a row of one path-and-credentials record and the tick
 * from which a retry is due. ConnectDue asks Due before a connect. NoteConnectResult then clears
 * the state on success, ignores letter refusals, and otherwise calls Failed and explains the
 * cause. A changed path or password makes a new record, so it starts afresh.
 */
#include "drives/connect_backoff.h"

#include <algorithm>

#include "app/main_form.h"
#include "platform/codes.h"

using platform::Os;

namespace drives {

namespace {

// Half a tick of slack, so a tick that comes a little early still counts.
constexpr uint32_t kFirstRetryMs = 4000;
constexpr uint32_t kLongestRetryMs = 60000;
constexpr uint32_t kTickSlackMs = 2000;

// The signed difference keeps the test right across a wrap of the tick count, as long as the two
// ticks are less than 2^31 ms apart.
bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

}  // namespace

bool IsLetterRefusal(uint32_t rc) {
  return rc == sv::kErrorAlreadyAssigned || rc == sv::kErrorBadDevice || rc == sv::kErrorDeviceAlreadyRemembered;
}

std::string ShareRecord(const std::string& remote, const RouterInfo& info) {
  return remote + '\n' + FieldText(info.username) + '\n' + FieldText(info.password);
}

bool ShareTrouble::Due(const std::string& share, uint32_t now) {
  // No failures yet means any share is due.
  if (failures == 0) return true;
  if (record != share) {
    *this = ShareTrouble{};
    return true;
  }
  return TickReached(now, next_try);
}

void ShareTrouble::Failed(const std::string& share, uint32_t now) {
  if (record != share) *this = ShareTrouble{};
  record = share;
  ++failures;
  // Worked waits: failure 1 waits 4000 ms, failure 3 waits 16000 ms, and failure 5 or later would
  // wait 64000 ms, capped at 60000. Each is due 2000 ms early, so the third failure makes a retry
  // due at now+14000.
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 4);
  const uint32_t wait = std::min(kFirstRetryMs << doublings, kLongestRetryMs);
  next_try = now + wait - kTickSlackMs;
}

}  // namespace drives

bool TMainForm::ConnectDue(unsigned slot, const std::string& remote) {
  if (slot >= kSlotCount) return false;
  return share_trouble[slot].Due(drives::ShareRecord(remote, SlotRecord(slot)), Os().GetTickCount());
}

void TMainForm::NoteConnectResult(unsigned slot, const std::string& remote, uint32_t rc) {
  if (slot >= kSlotCount) return;
  drives::ShareTrouble& t = share_trouble[slot];
  if (rc == sv::kNoError) {
    t = drives::ShareTrouble{};
    return;
  }
  // The letter was refused, not the share: the next tick tries another
  // letter at once.
  if (drives::IsLetterRefusal(rc)) return;
  t.Failed(drives::ShareRecord(remote, SlotRecord(slot)), Os().GetTickCount());
  ExplainConnectFailure(slot, rc);
}
