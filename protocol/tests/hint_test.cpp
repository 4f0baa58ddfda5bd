// The change hint's bytes as vendors see them, and what the parser refuses.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/hint.h"

using discovery::Hint;

TEST(Hint, GoldenBytes) {
  const Hint hint{0x0102030405060708ull, 0xC0A80101u, 0x1122334455667788ull};
  uint8_t out[discovery::kHintSize];
  discovery::BuildHint(out, hint);
  const std::vector<uint8_t> golden = {'S',  'V',  'H',  'N',  1,    0,    0,    0,    0x01, 0x02,
                                       0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xC0, 0xA8, 0x01, 0x01,
                                       0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), golden);
  const auto back = discovery::ParseHint(golden.data(), golden.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->box_id, hint.box_id);
  EXPECT_EQ(back->address, hint.address);
  EXPECT_EQ(back->counter, hint.counter);
}

TEST(Hint, RefusesWhatIsNotExactlyOne) {
  uint8_t good[discovery::kHintSize];
  discovery::BuildHint(good, Hint{7, 0x0A000001u, 1});
  ASSERT_TRUE(discovery::ParseHint(good, sizeof good));
  struct Case {
    const char* what;
    size_t at;  // byte changed, or past the end for a size change
    uint8_t value;
    size_t size;
  };
  const Case cases[] = {
      {"short", 0, 'S', discovery::kHintSize - 1}, {"long", 0, 'S', discovery::kHintSize + 1},
      {"magic", 3, 'X', discovery::kHintSize},     {"version", 4, 2, discovery::kHintSize},
      {"reserved", 6, 1, discovery::kHintSize},    {"zero identity", 15, 0, discovery::kHintSize},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(good, good + sizeof good);
    bytes.resize(c.size + 1, 0);
    bytes[c.at] = c.value;
    if (c.at == 15) std::fill(bytes.begin() + 8, bytes.begin() + 16, 0);
    EXPECT_FALSE(discovery::ParseHint(bytes.data(), c.size)) << c.what;
  }
  uint8_t no_address[discovery::kHintSize];
  discovery::BuildHint(no_address, Hint{7, 0, 1});
  EXPECT_FALSE(discovery::ParseHint(no_address, sizeof no_address));
  EXPECT_FALSE(discovery::ParseHint(nullptr, 0));
}
