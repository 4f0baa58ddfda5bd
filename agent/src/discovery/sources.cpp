// The sources of drives: every paired box and every trusted router of the
// original protocol keeps its own shares. Two Pis on one LAN answer the same
// request in whatever order the network delivers; neither reply says anything
// about the other box's shares, so each list lands in slots of its own and
// only its own silence or farewell takes its drives away.
#include <string>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

using platform::Os;

namespace {

// A source not heard for this long, while another one answers, has gone.
constexpr uint32_t kSourceSilentMs = 60000;

}  // namespace

TMainForm::Source* TMainForm::FindSource(const std::string& key) {
  for (Source& source : sources)
    if (source.key == key) return &source;
  return nullptr;
}

bool TMainForm::SourceFresh(const Source& source) {
  return !source.gone && static_cast<int32_t>(Os().GetTickCount() - (source.tick + kSourceSilentMs)) < 0;
}

TMainForm::Source* TMainForm::SlotSource(unsigned slot) {
  if (slot >= kSlotCount || slot_source[slot].empty()) return nullptr;
  return FindSource(slot_source[slot]);
}

const RouterInfo& TMainForm::SlotRecord(unsigned slot) {
  const Source* source = SlotSource(slot);
  return source ? source->record : router_info;
}

char& TMainForm::SafelyRemovedFlag(unsigned slot) {
  Source* source = SlotSource(slot);
  if (!source) return router_info.savely_removed[slot < kSlotCount ? slot : 0];
  return source->record.savely_removed[slot_share[slot]];
}

void TMainForm::TakeRecord(const std::string& key, const std::string& box_id, const home::HomeNetwork& heard,
                           const RouterInfo& record) {
  Source* source = FindSource(key);
  if (!source) {
    sources.push_back(Source{});
    source = &sources.back();
    source->key = key;
  }
  source->box_id = box_id;
  source->heard = heard;
  source->record = record;
  source->tick = Os().GetTickCount();
  source->gone = source->farewell = false;
  SpreadSources();
}

void TMainForm::SpreadSources() {
  // The slots a source holds follow its list; a slot whose share and drive
  // are both gone is free again.
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    // A name no source lists any more is listed by nobody.
    if (slot_source[slot].empty()) usb_device[slot].clear();
    if (slot_source[slot].empty()) continue;
    const Source* source = FindSource(slot_source[slot]);
    usb_device[slot] = source && !source->gone ? FieldText(source->record.share_name[slot_share[slot]]) : "";
    if (usb_device[slot].empty() && mapped_drive[slot].empty() && last_device[slot].empty()) slot_source[slot].clear();
  }
  for (const Source& source : sources) {
    if (source.gone) continue;
    for (unsigned share = 0; share < kSlotCount; ++share) {
      const std::string name = FieldText(source.record.share_name[share]);
      if (name.empty()) continue;
      bool held = false;
      for (unsigned slot = 0; slot < kSlotCount && !held; ++slot)
        held = slot_source[slot] == source.key && slot_share[slot] == share;
      if (held) continue;
      // The share's own slot when it is free, so that one source alone keeps
      // the slots (and the removal commands) of its list.
      auto free = [&](unsigned slot) {
        return slot_source[slot].empty() && usb_device[slot].empty() && mapped_drive[slot].empty() &&
               last_device[slot].empty();
      };
      unsigned chosen = free(share) ? share : kSlotCount;
      for (unsigned slot = 0; slot < kSlotCount && chosen == kSlotCount; ++slot)
        if (free(slot)) chosen = slot;
      if (chosen == kSlotCount) continue;  // 26 shares listed already: the letters ran out long before
      slot_source[chosen] = source.key;
      slot_share[chosen] = static_cast<uint8_t>(share);
      usb_device[chosen] = name;
    }
  }
  // A source that has gone and holds no slot any more is forgotten.
  for (auto it = sources.begin(); it != sources.end();) {
    bool holds = false;
    for (const std::string& key : slot_source) holds = holds || key == it->key;
    it = it->gone && !holds ? sources.erase(it) : it + 1;
  }
}

void TMainForm::DropSilentSources() {
  bool anyAnswers = false;
  for (const Source& source : sources) anyAnswers = anyAnswers || SourceFresh(source);
  // All of them silent: that is the PC's network, or the router not found,
  // which the rules of the home network handle.
  if (!anyAnswers) return;
  for (Source& source : sources) {
    if (source.gone || SourceFresh(source)) continue;
    Trace(RouterName(source.record) + " (" + platform::FormatIPv4(source.heard.router) +
          ") silent for a minute while another answers: its drives are let go");
    source.gone = true;
    LetGoOfDrives(source.key);
  }
  SpreadSources();
}

void TMainForm::LetGoOfSource(const std::string& key) {
  Source* source = FindSource(key);
  if (!source) return;
  source->gone = true;
  SpreadSources();
}
