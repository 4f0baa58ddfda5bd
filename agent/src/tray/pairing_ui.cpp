// Pairing from the PC, as the user meets it: the menu command and its
// dialog, the hand-over from `Shelvar.exe /pair CODE`, and the balloon or
// notice that tells how it went. The exchange with the box and its trace
// lines are StartPairing's.
#include <string>

#include "app/main_form.h"
#include "app/pair_request.h"
#include "app/trace.h"
#include "platform/codes.h"
#include "protocol/router_info.h"

using platform::Os;

namespace {

int ExitCode(PairOutcome outcome) {
  switch (outcome) {
    case PairOutcome::Paired: return kPairExitPaired;
    case PairOutcome::BadCode: return kPairExitTypo;
    case PairOutcome::NoAnswer: return kPairExitNoAnswer;
    case PairOutcome::Refused: return kPairExitRefused;
    case PairOutcome::Busy: return kPairExitBusy;
  }
  return kPairExitNoAgent;
}

}  // namespace

void TMainForm::Pair1Click() {
  // The menu stays usable while the dialog is open (its loop dispatches the
  // tray's messages): a second click must not stack a second dialog.
  if (pair_dialog_open || stopping) return;
  pair_dialog_open = true;
  std::string typed;
  const bool ok = Os().PairDialog(Handle(), {lang_text_21, lang_text_22, lang_text_23, lang_text_24}, typed);
  pair_dialog_open = false;
  if (ok && !stopping) StartPairing(typed, [this](PairOutcome outcome, const std::string& box) {
    ShowPairOutcome(outcome, box);
  });
  WipeText(typed);
}

void TMainForm::ShowPairOutcome(PairOutcome outcome, const std::string& box_name) {
  if (outcome == PairOutcome::Paired) {
    // The box names itself: no control byte of its name shapes the balloon.
    TrayIconUpdate(sv::kNimModify, lang_text_25 + " " + Printable(box_name));
    return;
  }
  const std::string& notice = outcome == PairOutcome::BadCode    ? lang_text_26
                              : outcome == PairOutcome::NoAnswer ? lang_text_27
                              : outcome == PairOutcome::Refused  ? lang_text_28
                                                                 : lang_text_29;
  // The notice of a failure stays until the user has seen it.
  TrayIconUpdate(sv::kNimModify, notice, true);
}

void TMainForm::HandlePairRequest(vcl::Message& m) {
  const std::optional<platform::CopyData> data = Os().ReadCopyData(m.lParam);
  if (!data || data->tag != sv::kCopyDataPairRequest) return;
  platform::WindowHandle requester = 0;
  std::string typed;
  if (!DecodePairRequest(*data, requester, typed)) {
    Trace("Pair request refused: malformed (" + std::to_string(data->bytes.size()) + " bytes)");
    return;
  }
  // Not yet running (language texts still loading) or stopping: the
  // requester asks again, or finds the agent gone.
  if (stopping || !tray_icon || lang_text_1.empty()) {
    WipeText(typed);
    return;
  }
  m.result = kPairRequestTaken;
  StartPairing(typed, [this, requester](PairOutcome outcome, const std::string& box) {
    ShowPairOutcome(outcome, box);
    // An attempt ended by the stop had no answer from the agent either.
    const int exit = stopping ? kPairExitNoAgent : ExitCode(outcome);
    Os().PostMessage(requester, sv::kWmPairResult, static_cast<uintptr_t>(exit), 0);
  });
  WipeText(typed);
}

std::string TMainForm::BoxFarewellNotice(const std::string& box_name) const {
  std::string text = lang_text_30;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, box_name);
  return text;
}
