// The paired boxes in each receive cycle: a request of their own, with fresh
// random bytes and the PC's MAC over it, and a reply that opens under this
// PC's key only for that request. Such a reply is the box's proof; nothing a
// copy of the agent, a guest or a recording could make.
#include <cstring>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/trace.h"
#include "discovery/reply.h"
#include "platform/codes.h"
#include "protocol/crypto.h"
#include "protocol/wire.h"

using platform::Os;
namespace paired = discovery::paired;

void TMainForm::SendPairedRequests(platform::Socket s) {
  platform::Platform& os = Os();
  for (pairing::Pairing& p : pairings) {
    p.sent.reset();
    paired::Request request{};
    std::memcpy(request.pc_id, p.pc_id.data(), sizeof request.pc_id);
    if (!platform::crypto::RandomBytes(request.nonce, sizeof request.nonce)) {
      Trace("No random bytes for the request to " + Printable(p.box_name) + ": not sent");
      continue;
    }
    // A removal goes only to the box whose proof the share came with, for the
    // share's slot in its list, with the ticket of its last reply, which it
    // honours once.
    const Source* lister = remove_req != 0 ? SlotSource(static_cast<unsigned>(remove_index)) : nullptr;
    if (lister && lister->box_id == pairing::IdText(p.box_id) && p.ticket) {
      request.kind = paired::RequestKind::Removal;
      request.slot = slot_share[remove_index];
      std::memcpy(request.ticket, p.ticket->data(), sizeof request.ticket);
    }
    const std::vector<uint8_t> datagram = paired::BuildRequest(p.keys, request);
    if (datagram.empty()) continue;
    p.sent = request;
    for (const platform::Adapter& adapter : cycle_adapters) {
      if (adapter.addresses.empty()) continue;
      const uint32_t local = platform::ParseIPv4(adapter.addresses.front().address).value_or(0);
      if (local == 0 || !os.SetSockOpt(s, platform::SockOpt::MulticastIf, local)) continue;
      if (os.SendTo(s, datagram.data(), static_cast<uint32_t>(datagram.size()), discovery::kGroupAddress,
                    discovery::kPort))
        ++requests_out;
    }
  }
}

std::optional<pairing::Proof> TMainForm::OpenPairedReply(const uint8_t* data, size_t size, uint32_t from) {
  uint8_t id[paired::kIdSize];
  paired::IdOf(data, id);
  for (size_t i = 0; i < pairings.size(); ++i) {
    pairing::Pairing& p = pairings[i];
    if (!p.sent || std::memcmp(id, p.box_id.data(), sizeof id) != 0) continue;
    pairing::Proof proof;
    if (!paired::OpenReply(data, size, p.keys, *p.sent, proof.reply)) break;
    // One answer to one request: the same reply again is worth nothing.
    p.sent.reset();
    proof.box_id = p.box_id;
    proof.from = from;
    if (proof.reply.status == paired::ReplyStatus::Record) {
      const std::string why = discovery::RejectReason(proof.reply.record, from, cycle_adapters,
                                                      Settings().default_router_ipaddr);
      if (!why.empty()) {
        Trace("Reply of " + Printable(p.box_name) + " rejected: " + why);
        return std::nullopt;
      }
    }
    return proof;
  }
  Trace("Paired reply from " + platform::FormatIPv4(from) + " does not open: ignored");
  return std::nullopt;
}

bool TMainForm::AcceptProof(const pairing::Proof& proof, home::HomeNetwork& heard) {
  size_t index = 0;
  while (index < pairings.size() && pairings[index].box_id != proof.box_id) ++index;
  if (index == pairings.size()) return false;
  pairing::Pairing& p = pairings[index];
  const std::string id = pairing::IdText(p.box_id);
  if (proof.reply.status == paired::ReplyStatus::Farewell) {
    const std::string name = Printable(p.box_name);
    pairings.erase(pairings.begin() + static_cast<std::ptrdiff_t>(index));
    SavePairings();
    Trace("Unpaired by " + name);
    TrayIconUpdate(sv::kNimModify, BoxFarewellNotice(name), true);
    // Its word takes its shares away, as a trusted router that stops listing
    // them: the source stays while its drives go, so they go as on its word.
    if (Source* source = FindSource("box " + id)) {
      std::memset(source->record.share_name, 0, sizeof source->record.share_name);
      SpreadSources();
      source = FindSource("box " + id);
      if (source) source->gone = source->farewell = true;
    }
    return false;
  }
  p.ticket.emplace();
  std::memcpy(p.ticket->data(), proof.reply.ticket, p.ticket->size());
  bool save = false;
  if (p.address != proof.from) {
    p.address = proof.from;
    save = true;
  }
  // A box installed afresh at the address of another pairing that has not
  // proven itself in this run: that pairing belongs to the box as it was, and
  // would be asked at every poll for ever.
  const pairing::Id self = p.box_id;
  const uint32_t at = proof.from;
  for (size_t i = 0; i < pairings.size();) {
    const pairing::Pairing& dead = pairings[i];
    if (dead.box_id == self || dead.address != at || dead.ticket) {
      ++i;
      continue;
    }
    Trace("Pairing with " + Printable(dead.box_name) + " (box " + pairing::IdText(dead.box_id) + ") replaced: box " +
          id + " now proves itself at " + platform::FormatIPv4(at));
    const std::string key = "box " + pairing::IdText(dead.box_id);
    pairings.erase(pairings.begin() + static_cast<std::ptrdiff_t>(i));
    LetGoOfDrives(key);
    LetGoOfSource(key);
    save = true;
  }
  if (save) SavePairings();
  const auto network = home::NetworkOf(proof.from, cycle_adapters);
  if (!network) return false;  // the reply passed the subnet check against these very adapters
  heard = *network;
  proven_box = id;
  return true;
}
