// The notices that explain a failure once: the router not heard, and the
// causes of a share's failed connects.
#include <string>

#include "app/code_text.h"
#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

namespace {

// A minute of Timer1 cycles without a reply taken.
constexpr int32_t kUnheardCyclesForNotice = 12;

// One bit each, so that a share's record tells which were explained.
enum Cause : uint32_t { kWrongCredentials = 1, kOtherCredentials = 2, kUnreachable = 4, kRefused = 8 };

const CodeRow<Cause> kCauses[] = {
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

}  // namespace

void TMainForm::NoteReceiveCycle(bool requestsSent, bool replyTaken) {
  if (replyTaken) {
    unheard_cycles = 0;
    router_missing_told = false;
    return;
  }
  // Silence counts only where the router should be heard: requests went out,
  // on the home network (while one is known), and not just after a wake-up.
  if (!requestsSent || away || InGrace() || StrangerAnswers() || (home_network.Known() && !OnHomeNetwork())) return;
  if (unheard_cycles < kUnheardCyclesForNotice) ++unheard_cycles;
  if (unheard_cycles < kUnheardCyclesForNotice || router_missing_told) return;
  router_missing_told = true;
  std::string cause;
  const std::string& notice = RouterMissingNotice(cause);
  Trace("Router not found: no reply to " + std::to_string(kUnheardCyclesForNotice) + " requests in a row" +
        (cause.empty() ? "" : "; " + cause));
  TrayIconUpdate(sv::kNimModify, notice, true);
}

void TMainForm::ExplainConnectFailure(unsigned slot, uint32_t rc) {
  const CodeRow<Cause>* row = FindCode(kCauses, rc);
  if (slot >= kSlotCount || !row) return;
  uint32_t& told = share_trouble[slot].told;
  if (told & row->value) return;
  told |= row->value;
  const std::string* text = row->value == kWrongCredentials  ? &lang_text_9
                            : row->value == kOtherCredentials ? &lang_text_10
                            : row->value == kUnreachable      ? &lang_text_11
                                                              : &lang_text_12;
  TrayIconUpdate(sv::kNimModify, *text + " (" + usb_device[slot] + ")", true);
}
