// The new parsers of pairing: a paired datagram as the agent or the box reads
// it (raw, or a body sealed here first under the test vector's keys so the
// fuzzer reaches past the tag), the box's pairing state file and a typed
// pairing code, and the agent's stored pairings. Byte 0 chooses which; the
// rest is the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/paired_wire.h"
#include "protocol/pairing_code.h"
#include "discovery/pairings.h"
#include "pairing.h"
#include "pairing_vector.h"

namespace paired = discovery::paired;

namespace {

std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

struct Keys {
  paired::PairingKeys pairing{};
  paired::PcKeys pc{};
  paired::Request request{};
  uint8_t pair_nonce[12] = {};
  Keys() {
    paired::DerivePairingKeys(vector::kCode, pairing);
    const auto key = Bytes(vector::kPcKey);
    paired::DerivePcKeys(key.data(), pc);
    const auto removal = Bytes(vector::kRemovalRequest);
    paired::VerifyRequest(removal.data(), removal.size(), pc, request);
    const auto pair_request = Bytes(vector::kPairRequest);
    std::memcpy(pair_nonce, pair_request.data() + paired::kHeaderSize + paired::kIdSize, 12);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  if (mode == 0) {
    paired::Type type;
    if (paired::Classify(in, n, type)) {
      uint8_t id[16];
      paired::IdOf(in, id);
    }
    paired::PairRequest pr;
    paired::PairReply rp;
    paired::Request rq;
    paired::Reply re;
    paired::OpenPairRequest(in, n, keys.pairing, pr);
    paired::OpenPairReply(in, n, keys.pairing, keys.pair_nonce, rp);
    paired::VerifyRequest(in, n, keys.pc, rq);
    paired::OpenReply(in, n, keys.pc, keys.request, re);
  } else if (mode == 1) {
    // A body of the right size sealed here: what follows the tag check. One
    // longer than a reply's is the reply to a removal.
    const bool removal = n > paired::kReplyBodySize;
    std::vector<uint8_t> body(in, in + n);
    body.resize(removal ? paired::kRemovalReplyBodySize : paired::kReplyBodySize);
    uint8_t nonce[12] = {1};
    std::vector<uint8_t> aad;
    const std::vector<uint8_t> head = {'S', 'H', 'V', 'P', 1, static_cast<uint8_t>(removal ? 5 : 4)};
    aad = head;
    aad.insert(aad.end(), 16, 0x40);
    aad.insert(aad.end(), nonce, nonce + 12);
    aad.insert(aad.end(), keys.request.pc_id, keys.request.pc_id + 16);
    aad.insert(aad.end(), keys.request.nonce, keys.request.nonce + 16);
    std::vector<uint8_t> datagram(head);
    datagram.insert(datagram.end(), 16, 0x40);
    datagram.insert(datagram.end(), nonce, nonce + 12);
    datagram.resize(datagram.size() + body.size() + 16);
    platform::crypto::Aes256GcmSeal(keys.pc.reply_key, nonce, aad.data(), aad.size(), body.data(), body.size(),
                                    datagram.data() + 34, datagram.data() + 34 + body.size());
    paired::Reply re;
    paired::OpenReply(datagram.data(), datagram.size(), keys.pc, keys.request, re);
  } else if (mode == 2) {
    router::PairingState state;
    std::string why;
    if (router::ParsePairingState(std::string(reinterpret_cast<const char*>(in), n), state, why)) {
      // What parses must write back to the same state.
      router::PairingState again;
      if (!router::ParsePairingState(router::FormatPairingState(state), again, why)) __builtin_trap();
    }
  } else if (mode == 4) {
    // The registry value as the agent reads it, each entry taken as if it
    // had opened: what parses must write back to the same entry.
    std::vector<std::string> entries;
    std::string why;
    if (pairing::SplitSealed(std::string(reinterpret_cast<const char*>(in), n), entries, why))
      for (const std::string& entry : entries) {
        pairing::Pairing p;
        if (pairing::ParseEntry(entry, p, why) && pairing::FormatEntry(p) != entry) __builtin_trap();
      }
  } else {
    std::string canonical;
    if (discovery::CleanPairingCode(std::string(reinterpret_cast<const char*>(in), n), canonical) ==
            discovery::CodeCheck::Ok &&
        canonical.size() != discovery::kCodeChars)
      __builtin_trap();
  }
  return 0;
}
