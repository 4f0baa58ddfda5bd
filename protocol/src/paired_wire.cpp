/*
 * Derives the paired protocol's keys from a pairing code with HKDF, and builds and checks its four
 * message types. Pair requests and replies are sealed with AES-GCM under a key that comes from the
 * code alone. After both sides swap randoms, DerivePcKey and DerivePcKeys give separate request
 * and reply keys. Requests travel in the clear with an HMAC tag, while replies are sealed and
 * bound to the request's pc id and nonce, just as the pair reply is bound to the pair request's
 * nonce. Classify gates every reader on magic, version, type byte and the type's exact size.
 */
#include "protocol/paired_wire.h"

#include <cstring>

namespace discovery::paired {
namespace {

namespace crypto = platform::crypto;

// Only the characters are used as salt; the size computed below leaves out the terminating zero.
constexpr char kCodeSalt[] = "shelvar pairing v1";

bool Hkdf(const uint8_t* salt, size_t salt_size, const uint8_t* ikm, size_t ikm_size, const char* info,
          uint8_t* out, size_t out_size) {
  // info is passed without its terminating zero.
  return crypto::HkdfSha256(salt, salt_size, ikm, ikm_size, reinterpret_cast<const uint8_t*>(info),
                            std::strlen(info), out, out_size);
}

bool FromCode(const std::string& code, const uint8_t* salt, size_t salt_size, const char* info, uint8_t* out,
              size_t out_size) {
  return Hkdf(salt, salt_size, reinterpret_cast<const uint8_t*>(code.data()), code.size(), info, out, out_size);
}

void PutHeader(std::vector<uint8_t>& out, Type type, const uint8_t id[kIdSize]) {
  // assign discards any earlier contents, so the header always starts the buffer.
  out.assign(kMagic, kMagic + sizeof kMagic);
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(type));
  out.insert(out.end(), id, id + kIdSize);
}

// A text into a zero-filled field that keeps at least one zero byte.
bool PutText(uint8_t* field, size_t width, const std::string& text) {
  // The text must be shorter than the field so that at least one zero byte follows it: a width of
  // 32 takes up to 31 characters. An embedded zero is refused because reading stops at the first
  // zero.
  if (text.size() >= width || text.find('\0') != std::string::npos) return false;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// The sealed messages: header and id, GCM nonce, sealed body, tag. The
// authenticated data is everything before the body, then bound_to.
std::vector<uint8_t> Seal(Type type, const uint8_t id[kIdSize], const uint8_t key[32],
                          const uint8_t nonce[kNonceSize], const std::vector<uint8_t>& bound_to,
                          const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  PutHeader(out, type, id);
  out.insert(out.end(), nonce, nonce + kNonceSize);
  // The copy is taken before the body is added, so the authenticated data covers the header, id
  // and nonce. bound_to goes only into the authenticated data and is never sent, so the opener
  // must supply the same bytes.
  std::vector<uint8_t> aad = out;
  aad.insert(aad.end(), bound_to.begin(), bound_to.end());
  const size_t body_at = out.size();
  out.resize(body_at + body.size() + kTagSize);
  // The tag lands right after the sealed body. On failure, the empty result is the error signal.
  if (!crypto::Aes256GcmSeal(key, nonce, aad.data(), aad.size(), body.data(), body.size(), out.data() + body_at,
                             out.data() + body_at + body.size()))
    out.clear();
  return out;
}

bool Open(const uint8_t* data, size_t size, Type type, size_t expected_size, const uint8_t key[32],
          const std::vector<uint8_t>& bound_to, uint8_t nonce[kNonceSize], std::vector<uint8_t>& body) {
  Type got;
  // Classify already ties the size to the type; comparing with expected_size also pins it to the
  // message the caller wants.
  if (!Classify(data, size, got) || got != type || size != expected_size) return false;
  const size_t body_at = kHeaderSize + kIdSize + kNonceSize;
  std::memcpy(nonce, data + kHeaderSize + kIdSize, kNonceSize);
  std::vector<uint8_t> aad(data, data + body_at);
  aad.insert(aad.end(), bound_to.begin(), bound_to.end());
  // The body is whatever lies between the nonce and the trailing tag.
  body.assign(size - body_at - kTagSize, 0);
  return crypto::Aes256GcmOpen(key, nonce, aad.data(), aad.size(), data + body_at, body.size(),
                               data + size - kTagSize, body.data());
}

std::string TextOf(const uint8_t* field, size_t width) {
  return FieldText(reinterpret_cast<const char*>(field), width);
}

}  // namespace

bool DerivePairingKeys(const std::string& canonical_code, PairingKeys& keys) {
  const auto* salt = reinterpret_cast<const uint8_t*>(kCodeSalt);
  const size_t salt_size = sizeof kCodeSalt - 1;
  // Both values come from the same code and salt and differ only in their info label. pair_id is
  // sent in the clear as the message id.
  return FromCode(canonical_code, salt, salt_size, "pair id", keys.pair_id, sizeof keys.pair_id) &&
         FromCode(canonical_code, salt, salt_size, "pair key", keys.seal_key, sizeof keys.seal_key);
}

bool DerivePcKey(const std::string& canonical_code, const uint8_t agent_random[kRandomSize],
                 const uint8_t box_random[kRandomSize], uint8_t pc_key[32]) {
  // Agent random first, then box random: both sides must build the salt in this order to get the
  // same key.
  uint8_t salt[2 * kRandomSize];
  std::memcpy(salt, agent_random, kRandomSize);
  std::memcpy(salt + kRandomSize, box_random, kRandomSize);
  return FromCode(canonical_code, salt, sizeof salt, "pc key", pc_key, 32);
}

bool DerivePcKeys(const uint8_t pc_key[32], PcKeys& keys) {
  // With no salt given, HkdfSha256 substitutes 32 zero bytes.
  return Hkdf(nullptr, 0, pc_key, 32, "request", keys.request_key, sizeof keys.request_key) &&
         Hkdf(nullptr, 0, pc_key, 32, "reply", keys.reply_key, sizeof keys.reply_key);
}

bool Classify(const uint8_t* data, size_t size, Type& type) {
  if (size < kHeaderSize + kIdSize || std::memcmp(data, kMagic, sizeof kMagic) != 0 || data[4] != kVersion)
    return false;
  // Each type has one fixed size, so a datagram of the right type but the wrong length is not
  // classified.
  static constexpr struct {
    Type type;
    size_t size;
  } kSizes[] = {{Type::PairRequest, kPairRequestSize},
                {Type::PairReply, kPairReplySize},
                {Type::Request, kRequestSize},
                {Type::Reply, kReplySize}};
  for (const auto& k : kSizes)
    if (data[5] == static_cast<uint8_t>(k.type) && size == k.size) {
      type = k.type;
      return true;
    }
  return false;
}

// Reads without a size check, so call it only on data that Classify accepted.
void IdOf(const uint8_t* data, uint8_t id[kIdSize]) { std::memcpy(id, data + kIdOffset, kIdSize); }

std::vector<uint8_t> SealPairRequest(const PairingKeys& keys, const PairRequest& request) {
  std::vector<uint8_t> body(kPairRequestBodySize, 0);
  // An empty name fits the field, so it is refused separately.
  if (!PutText(body.data(), kPcNameSize, request.pc_name) || request.pc_name.empty()) return {};
  std::memcpy(body.data() + kPcNameSize, request.agent_random, kRandomSize);
  return Seal(Type::PairRequest, keys.pair_id, keys.seal_key, request.nonce, {}, body);
}

bool OpenPairRequest(const uint8_t* data, size_t size, const PairingKeys& keys, PairRequest& out) {
  std::vector<uint8_t> body;
  if (!Open(data, size, Type::PairRequest, kPairRequestSize, keys.seal_key, {}, out.nonce, body)) return false;
  out.pc_name = TextOf(body.data(), kPcNameSize);
  std::memcpy(out.agent_random, body.data() + kPcNameSize, kRandomSize);
  return !out.pc_name.empty();
}

std::vector<uint8_t> SealPairReply(const PairingKeys& keys, const uint8_t request_nonce[kNonceSize],
                                   const PairReply& reply) {
  std::vector<uint8_t> body(kPairReplyBodySize, 0);
  uint8_t* at = body.data();
  *at++ = static_cast<uint8_t>(reply.status);
  std::memcpy(at, reply.box_id, kIdSize);
  // Each += moves at past the previous field before at is used as the destination.
  std::memcpy(at += kIdSize, reply.pc_id, kIdSize);
  std::memcpy(at += kIdSize, reply.box_random, kRandomSize);
  if (!PutText(at + kRandomSize, kRouterNameSize, reply.router_name)) return {};
  // Binding the pair request's nonce makes a reply open only against the request it answers.
  return Seal(Type::PairReply, keys.pair_id, keys.seal_key, reply.nonce,
              std::vector<uint8_t>(request_nonce, request_nonce + kNonceSize), body);
}

bool OpenPairReply(const uint8_t* data, size_t size, const PairingKeys& keys, const uint8_t request_nonce[kNonceSize],
                   PairReply& out) {
  std::vector<uint8_t> body;
  if (!Open(data, size, Type::PairReply, kPairReplySize, keys.seal_key,
            std::vector<uint8_t>(request_nonce, request_nonce + kNonceSize), out.nonce, body))
    return false;
  const uint8_t* at = body.data();
  // A status byte beyond the last known value is refused.
  if (*at > static_cast<uint8_t>(PairStatus::Refused)) return false;
  out.status = static_cast<PairStatus>(*at++);
  std::memcpy(out.box_id, at, kIdSize);
  std::memcpy(out.pc_id, at += kIdSize, kIdSize);
  std::memcpy(out.box_random, at += kIdSize, kRandomSize);
  out.router_name = TextOf(at + kRandomSize, kRouterNameSize);
  return true;
}

std::vector<uint8_t> BuildRequest(const PcKeys& keys, const Request& request) {
  std::vector<uint8_t> out;
  PutHeader(out, Type::Request, request.pc_id);
  out.insert(out.end(), request.nonce, request.nonce + kRequestNonceSize);
  out.push_back(static_cast<uint8_t>(request.kind));
  out.push_back(request.slot);
  out.insert(out.end(), request.ticket, request.ticket + kTicketSize);
  uint8_t mac[kMacSize];
  // The MAC covers everything before it, header included. An empty result means failure.
  if (!crypto::HmacSha256(keys.request_key, sizeof keys.request_key, out.data(), out.size(), mac)) return {};
  out.insert(out.end(), mac, mac + kMacSize);
  return out;
}

bool VerifyRequest(const uint8_t* data, size_t size, const PcKeys& keys, Request& out) {
  Type type;
  if (!Classify(data, size, type) || type != Type::Request) return false;
  uint8_t mac[kMacSize];
  // Classify has already required size == kRequestSize, so the MAC sits in the last kMacSize
  // bytes.
  const size_t signed_size = kRequestSize - kMacSize;
  if (!crypto::HmacSha256(keys.request_key, sizeof keys.request_key, data, signed_size, mac) ||
      !crypto::EqualInConstantTime(mac, data + signed_size, kMacSize))
    return false;
  const uint8_t* at = data + kIdOffset;
  // Kind and slot follow the id and nonce, and the ticket starts two bytes after them.
  const uint8_t kind = at[kIdSize + kRequestNonceSize];
  const uint8_t slot = at[kIdSize + kRequestNonceSize + 1];
  if (kind > static_cast<uint8_t>(RequestKind::Unpair) || slot >= kSlotCount) return false;
  std::memcpy(out.pc_id, at, kIdSize);
  std::memcpy(out.nonce, at + kIdSize, kRequestNonceSize);
  out.kind = static_cast<RequestKind>(kind);
  out.slot = slot;
  std::memcpy(out.ticket, at + kIdSize + kRequestNonceSize + 2, kTicketSize);
  return true;
}

namespace {
// Holds the pc id and nonce of a request; a reply sealed with another request's binding fails to
// open.
std::vector<uint8_t> RequestBinding(const Request& r) {
  std::vector<uint8_t> bound(r.pc_id, r.pc_id + kIdSize);
  bound.insert(bound.end(), r.nonce, r.nonce + kRequestNonceSize);
  return bound;
}
}  // namespace

std::vector<uint8_t> SealReply(const PcKeys& keys, const uint8_t box_id[kIdSize], const Request& answered,
                               const Reply& reply) {
  std::vector<uint8_t> body(kReplyBodySize, 0);
  body[0] = static_cast<uint8_t>(reply.status);
  std::memcpy(body.data() + 1, reply.ticket, kTicketSize);
  // The record's bytes are copied as they lie in memory.
  std::memcpy(body.data() + 1 + kTicketSize, &reply.record, sizeof reply.record);
  return Seal(Type::Reply, box_id, keys.reply_key, reply.nonce, RequestBinding(answered), body);
}

bool OpenReply(const uint8_t* data, size_t size, const PcKeys& keys, const Request& sent, Reply& out) {
  std::vector<uint8_t> body;
  if (!Open(data, size, Type::Reply, kReplySize, keys.reply_key, RequestBinding(sent), out.nonce, body))
    return false;
  // Farewell is the highest status accepted.
  if (body[0] > static_cast<uint8_t>(ReplyStatus::Farewell)) return false;
  out.status = static_cast<ReplyStatus>(body[0]);
  std::memcpy(out.ticket, body.data() + 1, kTicketSize);
  std::memcpy(&out.record, body.data() + 1 + kTicketSize, sizeof out.record);
  return true;
}

}  // namespace discovery::paired
