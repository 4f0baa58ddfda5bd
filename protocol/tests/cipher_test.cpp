// The datagram cipher: AES itself, the interleaving with filler, and what the
// time seed means for datagrams sealed close together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "packet_fixture.h"
#include "protocol/aes.h"
#include "protocol/settings.h"

using test::Open;
using test::Seal;

namespace {

// Each test runs with the known test key and a clock that returns now. TearDown restores the
// global key and the default clock, so later tests are unaffected.
struct CipherTest : ::testing::Test {
  std::string saved_key;
  int64_t now = 1765000000;
  void SetUp() override {
    saved_key = Settings().packet_key;
    Settings().packet_key = test::kTestKey;
    // The clock reads now each time it is called, so a test can move time by changing it.
    SetPacketClock([this] { return now; });
  }
  void TearDown() override {
    SetPacketClock(nullptr);
    Settings().packet_key = saved_key;
  }
};

// The raw character codes of the test key, which are the bytes the packet cipher uses as its key.
std::vector<uint8_t> KeyBytes() { return std::vector<uint8_t>(test::kTestKey.begin(), test::kTestKey.end()); }

}  // namespace

TEST(Aes256, Fips197KnownAnswer) {
  // FIPS-197 appendix C.3.
  uint8_t key[32], plain[16], cipher[16], back[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(i * 0x11);
  const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  platform::Aes256EcbEncrypt(key, plain, cipher, 16);
  EXPECT_EQ(0, std::memcmp(cipher, expected, 16));
  platform::Aes256EcbDecrypt(key, cipher, back, 16);
  EXPECT_EQ(0, std::memcmp(back, plain, 16));
}

TEST_F(CipherTest, SealedMessagesOpenUnchanged) {
  // An all-zero message, an all-ones message and a reply record filled to its field widths must
  // each come back byte for byte.
  std::vector<uint8_t> zeros(kMessageSize, 0x00), ones(kMessageSize, 0xFF);
  test::ReplyMessage full;
  full.Address("192.168.100.200").Name(std::string(129, 'n')).User("admin").Password("pw");
  for (int s = 0; s < kSlotCount; ++s) full.Share(s, std::string(33, static_cast<char>('A' + s)));
  full.Flags(std::string(27, '1'));
  std::vector<uint8_t> record(full.bytes, full.bytes + kMessageSize);
  for (const auto* message : {&zeros, &ones, &record}) {
    const std::vector<uint8_t> datagram = Seal(message->data());
    EXPECT_EQ(datagram.size(), kDatagramSize);
    EXPECT_EQ(Open(datagram), *message);
  }
}

TEST_F(CipherTest, TheKeyIsTheSettingsCharacterCodesAndEachBlockStandsAlone) {
  std::vector<uint8_t> message(kMessageSize);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> datagram = Seal(message.data());
  const std::vector<uint8_t> key = KeyBytes();
  std::vector<uint8_t> interleaved(kDatagramSize);
  // Decrypting with the raw key bytes directly shows that the key needs no derivation, and that
  // the message sits at the odd positions.
  platform::Aes256EcbDecrypt(key.data(), datagram.data(), interleaved.data(), kDatagramSize);
  for (size_t i = 0; i < kMessageSize; ++i) ASSERT_EQ(interleaved[2 * i + 1], message[i]) << i;
  // The filler is the low byte of rand() after srand(time), one draw per byte.
  std::srand(static_cast<unsigned>(now));
  for (size_t i = 0; i < kMessageSize; ++i) ASSERT_EQ(interleaved[2 * i], std::rand() & 0xFF) << i;
}

TEST_F(CipherTest, TheSameSecondGivesTheSameDatagramAnotherSecondAnother) {
  std::vector<uint8_t> message(kMessageSize, 0);
  std::memcpy(message.data(), "Tarnic_USB_req", 14);
  const auto first = Seal(message.data());
  EXPECT_EQ(Seal(message.data()), first);
  // One second later the seed, and so the filler, changes, yet the datagram still opens to the
  // same message.
  now += 1;
  const auto later = Seal(message.data());
  EXPECT_NE(later, first);
  EXPECT_EQ(Open(later), message);
}

TEST_F(CipherTest, ChangingMessageByteIChangesOnlyItsBlock) {
  std::vector<uint8_t> message(kMessageSize, 0x41);
  const auto base = Seal(message.data());
  for (size_t i : {size_t{0}, size_t{7}, size_t{8}, size_t{1109}, size_t{2047}}) {
    std::vector<uint8_t> changed = message;
    changed[i] ^= 0x5A;
    const auto other = Seal(changed.data());
    // Each 16-byte ECB block holds 8 message bytes with their filler, so byte 1109 lands in block
    // 138 and only that block may differ.
    const size_t block = i / 8;
    for (size_t b = 0; b < kDatagramSize / 16; ++b) {
      const bool same = std::memcmp(&base[16 * b], &other[16 * b], 16) == 0;
      EXPECT_EQ(same, b != block) << "byte " << i << " block " << b;
    }
  }
}

TEST_F(CipherTest, OpeningNeverLooksAtTheFiller) {
  std::vector<uint8_t> a(kDatagramSize), b(kDatagramSize);
  for (size_t k = 0; k < kDatagramSize; ++k) {
    a[k] = static_cast<uint8_t>(k * 13);
    // b differs from a only at the even positions, which hold the filler, so both must open to the
    // same message.
    b[k] = (k % 2 == 0) ? static_cast<uint8_t>(~a[k]) : a[k];
  }
  const std::vector<uint8_t> key = KeyBytes();
  std::vector<uint8_t> sealed_a(kDatagramSize), sealed_b(kDatagramSize);
  platform::Aes256EcbEncrypt(key.data(), a.data(), sealed_a.data(), kDatagramSize);
  platform::Aes256EcbEncrypt(key.data(), b.data(), sealed_b.data(), kDatagramSize);
  EXPECT_EQ(Open(sealed_a), Open(sealed_b));
}

TEST_F(CipherTest, AnotherKeyOpensIntoNoise) {
  std::vector<uint8_t> message(kMessageSize, 0);
  std::memcpy(message.data(), "Tarnic_USB_ack", 14);
  const auto datagram = Seal(message.data());
  // A different valid key opens the datagram without error, but the original text does not come
  // back.
  Settings().packet_key = "0123456789abcdef0123456789abcdef";
  const auto opened = Open(datagram);
  EXPECT_NE(0, std::memcmp(opened.data(), "Tarnic_USB_ack", 14));
  // Any bytes at all open without complaint, a short read padded with zero too.
  EXPECT_EQ(Open(std::vector<uint8_t>(100, 0xAB)).size(), kMessageSize);
}
