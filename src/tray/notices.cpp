// The notices that explain a failure once, and the gentle retry of a share
// that keeps failing to connect.
#include <algorithm>
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {

// A minute of Timer1 cycles without a reply taken.
constexpr int32_t kUnheardCyclesForNotice = 12;

// The retry of a failing share: the next Timer5 tick, then twice as long
// after each failure, up to a minute. Half a tick of slack, so a tick that
// comes a little early still counts.
constexpr uint32_t kFirstRetryMs = 4000;
constexpr uint32_t kLongestRetryMs = 60000;
constexpr uint32_t kTickSlackMs = 2000;

enum Cause : uint32_t { kNoCause = 0, kWrongCredentials = 1, kOtherCredentials = 2, kUnreachable = 4, kRefused = 8 };

struct CauseRow {
  uint32_t code;
  Cause cause;
};

const CauseRow kCauses[] = {
    {sv::kErrorInvalidPassword, kWrongCredentials},
    {sv::kErrorLogonFailure, kWrongCredentials},
    {sv::kErrorSessionCredentialConflict, kOtherCredentials},
    {sv::kErrorBadNetPath, kUnreachable},
    {sv::kErrorBadNetName, kUnreachable},
    {sv::kErrorNetworkUnreachable, kUnreachable},
    // Windows 10/11 refusing what a router's old file server needs.
    {sv::kErrorSmb1NotAvailable, kRefused},
    {sv::kErrorSmbGuestLogonBlocked, kRefused},
    {sv::kStatusInvalidSignature, kRefused},
};

Cause CauseOf(uint32_t rc) {
  for (const CauseRow& row : kCauses)
    if (row.code == rc) return row.cause;
  return kNoCause;
}

bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

}  // namespace

void TMainForm::NoteReceiveCycle(bool requestsSent, bool replyTaken) {
  if (replyTaken) {
    unheard_cycles = 0;
    router_missing_told = false;
    return;
  }
  // Silence counts only where the router should be heard: requests went out,
  // on the home network (while one is known), and not just after a wake-up.
  if (!requestsSent || away || InGrace() || (home_network.Known() && !OnHomeNetwork())) return;
  if (unheard_cycles < kUnheardCyclesForNotice) ++unheard_cycles;
  if (unheard_cycles < kUnheardCyclesForNotice || router_missing_told) return;
  router_missing_told = true;
  std::string cause;
  const std::string& notice = RouterMissingNotice(cause);
  Trace("Router not found: no reply to " + std::to_string(kUnheardCyclesForNotice) + " requests in a row" +
        (cause.empty() ? "" : "; " + cause));
  TrayIconUpdate(sv::kNimModify, notice, true);
}

namespace {
// What a share's failures belong to: another path or other credentials start afresh.
std::string ShareRecord(const std::string& remote, const RouterInfo& info) {
  return remote + '\n' + FieldText(info.username) + '\n' + FieldText(info.password);
}
}  // namespace

bool TMainForm::ConnectDue(unsigned slot) {
  if (slot >= kSlotCount) return false;
  ShareTrouble& t = share_trouble[slot];
  if (t.failures == 0) return true;
  if (t.record != ShareRecord(Edit1.Text, router_info)) {
    t = ShareTrouble{};
    return true;
  }
  return TickReached(Os().GetTickCount(), t.next_try);
}

void TMainForm::NoteConnectResult(unsigned slot, uint32_t rc) {
  if (slot >= kSlotCount) return;
  ShareTrouble& t = share_trouble[slot];
  if (rc == sv::kNoError) {
    t = ShareTrouble{};
    return;
  }
  const std::string record = ShareRecord(Edit1.Text, router_info);
  if (t.record != record) t = ShareTrouble{};
  t.record = record;
  ++t.failures;
  const uint32_t doublings = std::min<uint32_t>(t.failures - 1, 4);
  const uint32_t wait = std::min(kFirstRetryMs << doublings, kLongestRetryMs);
  t.next_try = Os().GetTickCount() + wait - kTickSlackMs;

  const Cause cause = CauseOf(rc);
  if (cause == kNoCause || (t.told & cause)) return;
  t.told |= cause;
  const std::string* text = cause == kWrongCredentials  ? &lang_text_9
                            : cause == kOtherCredentials ? &lang_text_10
                            : cause == kUnreachable      ? &lang_text_11
                                                         : &lang_text_12;
  TrayIconUpdate(sv::kNimModify, *text + " (" + usb_device[slot] + ")", true);
}
