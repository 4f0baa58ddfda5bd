// The paired protocol's primitives and messages against known answers and the
// vendors' test vector. The same file runs natively (libcrypto) and under Wine
// (BCrypt): both must give these exact bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/paired_wire.h"
#include "protocol/crypto.h"
#include "pairing_vector.h"

namespace crypto = platform::crypto;
namespace paired = discovery::paired;

namespace {

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

void Sequence(uint8_t* out, size_t n, uint8_t start) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
}

template <size_t N>
void Copy(const char* text, char (&field)[N]) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

// The fixed values that the vector generator uses.
struct VectorMessages {
  paired::PairingKeys keys{};
  paired::PairRequest pair_request;
  paired::PairReply pair_reply;
  paired::PcKeys pc{};
  paired::Request removal{};
  paired::Reply reply{};
  paired::Request unpair{};

  VectorMessages() {
    EXPECT_TRUE(paired::DerivePairingKeys(vector::kCode, keys));
    Sequence(pair_request.nonce, sizeof pair_request.nonce, 0x00);
    pair_request.pc_name = "KITCHEN-PC";
    Sequence(pair_request.agent_random, sizeof pair_request.agent_random, 0x20);
    Sequence(pair_reply.nonce, sizeof pair_reply.nonce, 0x10);
    pair_reply.status = paired::PairStatus::Paired;
    Sequence(pair_reply.box_id, 16, 0x40);
    Sequence(pair_reply.pc_id, 16, 0x50);
    Sequence(pair_reply.box_random, 32, 0x60);
    pair_reply.router_name = "Family box";
    uint8_t pc_key[32];
    EXPECT_TRUE(paired::DerivePcKey(vector::kCode, pair_request.agent_random, pair_reply.box_random, pc_key));
    EXPECT_TRUE(paired::DerivePcKeys(pc_key, pc));
    std::memcpy(removal.pc_id, pair_reply.pc_id, 16);
    Sequence(removal.nonce, 16, 0x80);
    removal.kind = paired::RequestKind::Removal;
    removal.slot = 2;
    Sequence(removal.ticket, 16, 0x90);
    Sequence(reply.nonce, 12, 0xA0);
    Sequence(reply.ticket, 16, 0xB0);
    std::memset(&reply.record, 0, sizeof reply.record);
    Copy("192.168.1.1", reply.record.router_ipaddr);
    Copy("Family box", reply.record.router_name);
    Copy("pc-kitchen", reply.record.username);
    Copy("s3cret", reply.record.password);
    Copy("photos", reply.record.share_name[0]);
    std::memset(reply.record.savely_removed, '0', 26);
    std::memcpy(unpair.pc_id, pair_reply.pc_id, 16);
    Sequence(unpair.nonce, 16, 0xC0);
    unpair.kind = paired::RequestKind::Unpair;
    std::memcpy(unpair.ticket, reply.ticket, 16);
  }
};

}  // namespace

TEST(PairedCrypto, KnownAnswers) {
  // RFC 4231 test case 2.
  uint8_t mac[32];
  const std::string data = "what do ya want for nothing?";
  ASSERT_TRUE(crypto::HmacSha256(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                                 reinterpret_cast<const uint8_t*>(data.data()), data.size(), mac));
  EXPECT_EQ(Hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // RFC 5869 test case 1: 42 bytes, past one block of output.
  const std::vector<uint8_t> ikm(22, 0x0b), salt = Bytes("000102030405060708090a0b0c"),
                             info = Bytes("f0f1f2f3f4f5f6f7f8f9");
  uint8_t okm[42];
  ASSERT_TRUE(crypto::HkdfSha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(), okm,
                                 sizeof okm));
  EXPECT_EQ(Hex(okm, sizeof okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // Test case 16 of the GCM paper (McGrew and Viega): AES-256, 96-bit nonce, with
  // authenticated data and a plaintext that ends within a block.
  const std::vector<uint8_t> key = Bytes("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
                             nonce = Bytes("cafebabefacedbaddecaf888"),
                             aad = Bytes("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
                             plain = Bytes(
                                 "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                 "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  std::vector<uint8_t> sealed(plain.size()), back(plain.size());
  uint8_t tag[16];
  ASSERT_TRUE(crypto::Aes256GcmSeal(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(),
                                    sealed.data(), tag));
  EXPECT_EQ(Hex(sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
  EXPECT_EQ(Hex(tag, 16), "76fc6ece0f4e1768cddf8853bb2d551b");
  ASSERT_TRUE(crypto::Aes256GcmOpen(key.data(), nonce.data(), aad.data(), aad.size(), sealed.data(), sealed.size(),
                                    tag, back.data()));
  EXPECT_EQ(back, plain);
}

TEST(PairedCrypto, GcmRefusesAnyChangeAndLeavesNothingOpened) {
  uint8_t key[32], nonce[12], tag[16];
  Sequence(key, 32, 1);
  Sequence(nonce, 12, 2);
  const std::vector<uint8_t> plain(100, 0x5A), aad(20, 0x33);
  std::vector<uint8_t> sealed(plain.size());
  ASSERT_TRUE(crypto::Aes256GcmSeal(key, nonce, aad.data(), aad.size(), plain.data(), plain.size(), sealed.data(), tag));
  enum Part { Sealed, Tag, Aad, Nonce };
  for (Part part : {Sealed, Tag, Aad, Nonce}) {
    std::vector<uint8_t> s = sealed, a = aad, out(plain.size(), 0xEE);
    uint8_t t[16], n[12];
    std::memcpy(t, tag, 16);
    std::memcpy(n, nonce, 12);
    if (part == Sealed) s[57] ^= 0x01;
    if (part == Tag) t[15] ^= 0x80;
    if (part == Aad) a[0] ^= 0x01;
    if (part == Nonce) n[11] ^= 0x01;
    EXPECT_FALSE(crypto::Aes256GcmOpen(key, n, a.data(), a.size(), s.data(), s.size(), t, out.data())) << part;
    EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0)) << part;
  }
}

TEST(PairedCrypto, RandomBytesAreFreshEachCall) {
  uint8_t a[32], b[32];
  ASSERT_TRUE(crypto::RandomBytes(a, sizeof a));
  ASSERT_TRUE(crypto::RandomBytes(b, sizeof b));
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
  EXPECT_NE(Hex(a, 32), std::string(64, '0'));
}

TEST(PairedVector, EveryMessageGivesTheVectorsBytes) {
  VectorMessages v;
  EXPECT_EQ(Hex(v.keys.pair_id, 16), vector::kPairId);
  EXPECT_EQ(Hex(v.keys.seal_key, 32), vector::kSealKey);
  EXPECT_EQ(Hex(paired::SealPairRequest(v.keys, v.pair_request)), vector::kPairRequest);
  EXPECT_EQ(Hex(paired::SealPairReply(v.keys, v.pair_request.nonce, v.pair_reply)), vector::kPairReply);
  EXPECT_EQ(Hex(v.pc.request_key, 32), vector::kRequestKey);
  EXPECT_EQ(Hex(v.pc.reply_key, 32), vector::kReplyKey);
  EXPECT_EQ(Hex(paired::BuildRequest(v.pc, v.removal)), vector::kRemovalRequest);
  EXPECT_EQ(Hex(paired::SealReply(v.pc, v.pair_reply.box_id, v.removal, v.reply)), vector::kReply);
  EXPECT_EQ(Hex(paired::BuildRequest(v.pc, v.unpair)), vector::kUnpairRequest);
}

TEST(PairedVector, EachSideOpensWhatTheOtherSent) {
  VectorMessages v;
  const std::vector<uint8_t> pr = Bytes(vector::kPairRequest), rp = Bytes(vector::kPairReply),
                             rq = Bytes(vector::kRemovalRequest), re = Bytes(vector::kReply);
  paired::Type type;
  uint8_t id[16];
  ASSERT_TRUE(paired::Classify(pr.data(), pr.size(), type));
  EXPECT_EQ(type, paired::Type::PairRequest);
  paired::IdOf(pr.data(), id);
  EXPECT_EQ(Hex(id, 16), vector::kPairId);

  paired::PairRequest request;
  ASSERT_TRUE(paired::OpenPairRequest(pr.data(), pr.size(), v.keys, request));
  EXPECT_EQ(request.pc_name, "KITCHEN-PC");
  EXPECT_EQ(Hex(request.agent_random, 32), Hex(v.pair_request.agent_random, 32));

  paired::PairReply reply;
  ASSERT_TRUE(paired::OpenPairReply(rp.data(), rp.size(), v.keys, v.pair_request.nonce, reply));
  EXPECT_EQ(reply.status, paired::PairStatus::Paired);
  EXPECT_EQ(reply.router_name, "Family box");
  EXPECT_EQ(Hex(reply.pc_id, 16), Hex(v.pair_reply.pc_id, 16));

  paired::Request removal;
  ASSERT_TRUE(paired::VerifyRequest(rq.data(), rq.size(), v.pc, removal));
  EXPECT_EQ(removal.kind, paired::RequestKind::Removal);
  EXPECT_EQ(removal.slot, 2);
  EXPECT_EQ(Hex(removal.ticket, 16), Hex(v.removal.ticket, 16));
  const std::vector<uint8_t> un = Bytes(vector::kUnpairRequest);
  paired::Request unpair;
  ASSERT_TRUE(paired::VerifyRequest(un.data(), un.size(), v.pc, unpair));
  EXPECT_EQ(unpair.kind, paired::RequestKind::Unpair);
  EXPECT_EQ(Hex(unpair.ticket, 16), Hex(v.reply.ticket, 16)) << "the ticket of the box's last reply";
  std::vector<uint8_t> unknown_kind = un;
  unknown_kind[38] = 3;  // no such kind, even with a MAC made for it
  const std::vector<uint8_t> resigned = [&] {
    std::vector<uint8_t> s(unknown_kind.begin(), unknown_kind.begin() + 56);
    uint8_t mac[32];
    EXPECT_TRUE(crypto::HmacSha256(v.pc.request_key, 32, s.data(), s.size(), mac));
    s.insert(s.end(), mac, mac + 32);
    return s;
  }();
  EXPECT_FALSE(paired::VerifyRequest(resigned.data(), resigned.size(), v.pc, unpair));

  paired::Reply record;
  ASSERT_TRUE(paired::OpenReply(re.data(), re.size(), v.pc, v.removal, record));
  EXPECT_EQ(FieldText(record.record.password), "s3cret");
  EXPECT_EQ(Hex(record.ticket, 16), Hex(v.reply.ticket, 16));
}

TEST(PairedVector, ARecordedMessageServesNoOtherRequestOrKey) {
  VectorMessages v;
  const std::vector<uint8_t> rp = Bytes(vector::kPairReply), rq = Bytes(vector::kRemovalRequest),
                             re = Bytes(vector::kReply);
  // A reply recorded for one request is worth nothing for the next one.
  paired::Request next = v.removal;
  next.nonce[0] ^= 1;
  paired::Reply reply;
  EXPECT_FALSE(paired::OpenReply(re.data(), re.size(), v.pc, next, reply));
  uint8_t other_nonce[12] = {};
  paired::PairReply pair_reply;
  EXPECT_FALSE(paired::OpenPairReply(rp.data(), rp.size(), v.keys, other_nonce, pair_reply));
  // Another PC's keys open nothing of this PC's.
  paired::PcKeys stranger = v.pc;
  stranger.reply_key[0] ^= 1;
  stranger.request_key[0] ^= 1;
  EXPECT_FALSE(paired::OpenReply(re.data(), re.size(), stranger, v.removal, reply));
  paired::Request removal;
  EXPECT_FALSE(paired::VerifyRequest(rq.data(), rq.size(), stranger, removal));
  // Any byte changed in transit, MAC included, is refused.
  for (size_t at : {size_t{0}, size_t{5}, size_t{22}, size_t{38}, size_t{39}, size_t{55}, size_t{87}}) {
    std::vector<uint8_t> bad = rq;
    bad[at] ^= 0x01;
    EXPECT_FALSE(paired::VerifyRequest(bad.data(), bad.size(), v.pc, removal)) << at;
  }
}

TEST(PairedVector, OnlyWellFormedDatagramsAreClassified) {
  const std::vector<uint8_t> rq = Bytes(vector::kRemovalRequest);
  paired::Type type;
  std::vector<uint8_t> longer = rq, shorter(rq.begin(), rq.end() - 1), other_version = rq, unknown = rq;
  longer.push_back(0);
  other_version[4] = 2;
  unknown[5] = 9;
  for (const auto* d : {&longer, &shorter, &other_version, &unknown})
    EXPECT_FALSE(paired::Classify(d->data(), d->size(), type));
  const std::vector<uint8_t> original(4096, 0);
  EXPECT_FALSE(paired::Classify(original.data(), original.size(), type));
}
