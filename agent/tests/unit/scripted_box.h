// A box that speaks the paired protocol, scripted from the protocol library
// alone: it answers pair requests for its one pending code and, once paired,
// the PC's requests with its record (or its farewell).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/pairing_code.h"
#include "protocol/paired_wire.h"
#include "unit/discovery_fixture.h"

namespace test {

namespace paired = discovery::paired;

inline void Random(uint8_t* out, size_t size) { ASSERT_TRUE(platform::crypto::RandomBytes(out, size)); }

inline void PutField(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

struct ScriptedBox {
  std::string code;  // canonical
  paired::PairingKeys pairing_keys{};
  uint8_t box_id[paired::kIdSize];
  uint8_t pc_id[paired::kIdSize];
  uint8_t box_random[paired::kRandomSize];
  std::string name = "Family box";
  uint32_t address = Ip("192.168.1.1");
  bool refuses = false;
  bool on = true;
  bool paired_now = false;
  bool says_farewell = false;
  std::string pc_name;  // as the pair request gave it
  paired::PcKeys pc_keys{};
  uint8_t ticket[paired::kTicketSize] = {};
  RouterInfo record{};
  std::vector<std::vector<uint8_t>> replies;  // every paired reply it sent, as on the wire
  std::vector<paired::Request> removals;      // the fresh removals it honoured
  int stale_removals = 0;
  int unpaired = 0;  // fresh unpair requests: the PC was forgotten

  ScriptedBox() {
    EXPECT_TRUE(discovery::NewPairingCode(code));
    EXPECT_TRUE(paired::DerivePairingKeys(code, pairing_keys));
    Random(box_id, sizeof box_id);
    Random(pc_id, sizeof pc_id);
    Random(box_random, sizeof box_random);
    PutField(record.router_ipaddr, sizeof record.router_ipaddr, "192.168.1.1");
    PutField(record.router_name, sizeof record.router_name, name);
    PutField(record.username, sizeof record.username, "shv-kitchen");
    PutField(record.password, sizeof record.password, "own-secret");
    PutField(record.share_name[0], kShareNameWidth, "photos");
  }

  // What the box sends back for one datagram the agent sent; nothing for none.
  void Hear(const fake::SentDatagram& d, std::deque<fake::Datagram>& inbox) {
    if (!on || d.to != discovery::kGroupAddress || (d.multicast_if & 0xFFFFFF00u) != (address & 0xFFFFFF00u)) return;
    paired::Type type{};
    if (!paired::Classify(d.bytes.data(), d.bytes.size(), type)) return;
    if (type == paired::Type::PairRequest) {
      paired::PairRequest request;
      if (!paired::OpenPairRequest(d.bytes.data(), d.bytes.size(), pairing_keys, request)) return;
      paired::PairReply reply;
      Random(reply.nonce, sizeof reply.nonce);
      reply.status = refuses ? paired::PairStatus::Refused : paired::PairStatus::Paired;
      std::memcpy(reply.box_id, box_id, sizeof box_id);
      std::memcpy(reply.pc_id, pc_id, sizeof pc_id);
      std::memcpy(reply.box_random, box_random, sizeof box_random);
      reply.router_name = name;
      if (!refuses) {
        uint8_t pc_key[32];
        EXPECT_TRUE(paired::DerivePcKey(code, request.agent_random, box_random, pc_key));
        EXPECT_TRUE(paired::DerivePcKeys(pc_key, pc_keys));
        paired_now = true;
        pc_name = request.pc_name;
      }
      // To the asking socket, as the daemon answers.
      inbox.push_back({address, paired::SealPairReply(pairing_keys, request.nonce, reply), d.socket});
    } else if (type == paired::Type::Request && paired_now) {
      paired::Request request;
      if (!paired::VerifyRequest(d.bytes.data(), d.bytes.size(), pc_keys, request)) return;
      if (request.kind == paired::RequestKind::Unpair && std::memcmp(request.ticket, ticket, sizeof ticket) == 0) {
        ++unpaired;
        paired_now = false;
        return;
      }
      if (request.kind == paired::RequestKind::Removal) {
        if (std::memcmp(request.ticket, ticket, sizeof ticket) == 0) {
          removals.push_back(request);
          if (request.slot < kSlotCount) std::memset(record.share_name[request.slot], 0, kShareNameWidth);
        } else
          ++stale_removals;
      }
      paired::Reply reply;
      Random(reply.nonce, sizeof reply.nonce);
      Random(ticket, sizeof ticket);
      std::memcpy(reply.ticket, ticket, sizeof ticket);
      reply.status = says_farewell ? paired::ReplyStatus::Farewell : paired::ReplyStatus::Record;
      reply.record = says_farewell ? RouterInfo{} : record;
      replies.push_back(paired::SealReply(pc_keys, box_id, request, reply));
      if (says_farewell) paired_now = false;
      inbox.push_back({address, replies.back(), d.socket});
    }
  }
};

}  // namespace test
