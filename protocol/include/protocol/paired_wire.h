// The paired protocol: the messages that pair a PC with a box through a
// one-time code, and the requests and replies of a paired PC. Every datagram
// starts with the same clear header ("SHVP", version, type) and a 16-byte id
// that tells the receiver which key opens it; none is 4096 bytes long, so no
// paired datagram is ever taken for one of the original protocol.
//
// Pairing. Both sides derive from the code a pair id and a seal key. The PC
// sends a pair request (its name and 32 random bytes) sealed under the seal
// key; the box answers with a pair reply bound to that request: its own id, the
// id it gives the PC, 32 random bytes of its own and its name. Both then derive
// the PC's key from the code and the two random values; the code is used once.
//
// Paired exchange. A request names the PC by its id, carries 16 fresh random
// bytes and is authenticated with HMAC-SHA256 under the PC's request key; a
// removal also carries the ticket of the box's last reply, which the box issues
// afresh with every reply, so a recorded removal is stale at once. The reply
// is sealed with AES-256-GCM under the PC's reply key, with the request's PC
// id and random bytes in the authenticated data: it opens for that request
// only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/router_info.h"
#include "protocol/crypto.h"

namespace discovery::paired {

constexpr uint8_t kMagic[4] = {'S', 'H', 'V', 'P'};
constexpr uint8_t kVersion = 1;
enum class Type : uint8_t { PairRequest = 1, PairReply = 2, Request = 3, Reply = 4 };

constexpr size_t kHeaderSize = 6;  // magic, version, type
constexpr size_t kIdSize = 16;
constexpr size_t kIdOffset = kHeaderSize;
constexpr size_t kRandomSize = 32;
constexpr size_t kRequestNonceSize = 16;
constexpr size_t kTicketSize = 16;
constexpr size_t kPcNameSize = 64;
constexpr size_t kRouterNameSize = sizeof(RouterInfo::router_name);
constexpr size_t kNonceSize = platform::crypto::kGcmNonceSize;
constexpr size_t kTagSize = platform::crypto::kGcmTagSize;
constexpr size_t kMacSize = platform::crypto::kSha256Size;

constexpr size_t kPairRequestBodySize = kPcNameSize + kRandomSize;
constexpr size_t kPairRequestSize = kHeaderSize + kIdSize + kNonceSize + kPairRequestBodySize + kTagSize;
constexpr size_t kPairReplyBodySize = 1 + kIdSize + kIdSize + kRandomSize + kRouterNameSize;
constexpr size_t kPairReplySize = kHeaderSize + kIdSize + kNonceSize + kPairReplyBodySize + kTagSize;
constexpr size_t kRequestSize = kHeaderSize + kIdSize + kRequestNonceSize + 1 + 1 + kTicketSize + kMacSize;
constexpr size_t kReplyBodySize = 1 + kTicketSize + sizeof(RouterInfo);
constexpr size_t kReplySize = kHeaderSize + kIdSize + kNonceSize + kReplyBodySize + kTagSize;
static_assert(kPairRequestSize == 146 && kPairReplySize == 244 && kRequestSize == 88 && kReplySize == 1163,
              "the sizes the vendors' documentation gives");

// ------------------------------------------------------------------ keys

struct PairingKeys {
  uint8_t pair_id[kIdSize];
  uint8_t seal_key[32];
};
// From the code in its canonical form (27 characters, check included).
bool DerivePairingKeys(const std::string& canonical_code, PairingKeys& keys);
// The PC's own key, from the code and both sides' random values.
bool DerivePcKey(const std::string& canonical_code, const uint8_t agent_random[kRandomSize],
                 const uint8_t box_random[kRandomSize], uint8_t pc_key[32]);

struct PcKeys {
  uint8_t request_key[32];
  uint8_t reply_key[32];
};
bool DerivePcKeys(const uint8_t pc_key[32], PcKeys& keys);

// ------------------------------------------------------------------ messages

// The type of a datagram whose header, version and size agree; false for
// anything else (a datagram of the original protocol among them).
bool Classify(const uint8_t* data, size_t size, Type& type);
// The id after the header: pair id, PC id or box id by the type.
void IdOf(const uint8_t* data, uint8_t id[kIdSize]);

struct PairRequest {
  uint8_t nonce[kNonceSize];
  std::string pc_name;  // at most 63 bytes
  uint8_t agent_random[kRandomSize];
};
// Empty when the name does not fit or the cipher failed.
std::vector<uint8_t> SealPairRequest(const PairingKeys& keys, const PairRequest& request);
bool OpenPairRequest(const uint8_t* data, size_t size, const PairingKeys& keys, PairRequest& out);

enum class PairStatus : uint8_t { Paired = 0, Refused = 1 };
struct PairReply {
  uint8_t nonce[kNonceSize];
  PairStatus status = PairStatus::Refused;
  uint8_t box_id[kIdSize];
  uint8_t pc_id[kIdSize];
  uint8_t box_random[kRandomSize];
  std::string router_name;  // at most 128 bytes
};
std::vector<uint8_t> SealPairReply(const PairingKeys& keys, const uint8_t request_nonce[kNonceSize],
                                   const PairReply& reply);
bool OpenPairReply(const uint8_t* data, size_t size, const PairingKeys& keys, const uint8_t request_nonce[kNonceSize],
                   PairReply& out);

// Unpair: the user told the PC to forget the box; the box removes the PC's
// account and answers with its farewell. Like a removal, it carries the
// ticket of the box's last reply, honoured once.
enum class RequestKind : uint8_t { Discovery = 0, Removal = 1, Unpair = 2 };
struct Request {
  uint8_t pc_id[kIdSize];
  uint8_t nonce[kRequestNonceSize];
  RequestKind kind = RequestKind::Discovery;
  uint8_t slot = 0;
  uint8_t ticket[kTicketSize];  // all zero in a discovery request
};
std::vector<uint8_t> BuildRequest(const PcKeys& keys, const Request& request);
// False for a MAC that does not match, an unknown kind or a slot past 25.
bool VerifyRequest(const uint8_t* data, size_t size, const PcKeys& keys, Request& out);

enum class ReplyStatus : uint8_t { Record = 0, Farewell = 1 };
struct Reply {
  uint8_t nonce[kNonceSize];
  ReplyStatus status = ReplyStatus::Record;
  uint8_t ticket[kTicketSize];
  RouterInfo record;  // all zero in a farewell
};
std::vector<uint8_t> SealReply(const PcKeys& keys, const uint8_t box_id[kIdSize], const Request& answered,
                               const Reply& reply);
// The box id is the datagram's own; the caller picked the keys by it.
bool OpenReply(const uint8_t* data, size_t size, const PcKeys& keys, const Request& sent, Reply& out);

}  // namespace discovery::paired
