// The pairing code as the box makes it and as a user types it back.
#include <gtest/gtest.h>

#include <set>

#include "protocol/pairing_code.h"

using discovery::CleanPairingCode;
using discovery::CodeCheck;

namespace {
// Check character computed by hand: the 26 characters' value modulo 37.
constexpr char kCode[] = "7K3M9QXR2VBN4TD8WFHJ6PYZ0CM";
}  // namespace

TEST(PairingCode, NewCodesAreWellFormedDistinctAndPrintInGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code, back;
    ASSERT_TRUE(discovery::NewPairingCode(code));
    ASSERT_EQ(code.size(), discovery::kCodeChars);
    const std::string printed = discovery::FormatPairingCode(code);
    EXPECT_EQ(printed.size(), 27u + 6u);
    EXPECT_EQ(printed[4], '-');
    EXPECT_EQ(CleanPairingCode(printed, back), CodeCheck::Ok) << printed;
    EXPECT_EQ(back, code);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingCode, WhatAUserTypesOrPastesIsCleaned) {
  const struct {
    const char* typed;
    CodeCheck want;
  } cases[] = {
      {"7K3M-9QXR-2VBN-4TD8-WFHJ-6PYZ-0CM", CodeCheck::Ok},
      {"  7k3m 9qxr 2vbn 4td8 wfhj 6pyz 0cm \r\n", CodeCheck::Ok},
      // No-break space, zero-width space, en dash, soft hyphen, byte-order mark.
      {"\xEF\xBB\xBF" "7K3M\xC2\xA0" "9QXR\xE2\x80\x8B" "2VBN\xE2\x80\x93" "4TD8\xC2\xAD" "WFHJ6PYZ0CM", CodeCheck::Ok},
      // Bidi marks as a right-to-left chat wraps a paste in: embedding (U+202B),
      // pop (U+202C), isolate (U+2067), pop isolate (U+2069), and a tag
      // character (U+E0041) and the Arabic letter mark (U+061C).
      {"\xE2\x80\xAB" "7K3M-9QXR\xE2\x81\xA7" "-2VBN-4TD8\xE2\x81\xA9" "-WFHJ\xF3\xA0\x81\x81" "-6PYZ\xD8\x9C" "-0CM"
       "\xE2\x80\xAC",
       CodeCheck::Ok},
      // Crockford reads O as 0 (and I, L as 1).
      {"7K3M9QXR2VBN4TD8WFHJ6PYZOCM", CodeCheck::Ok},
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0CN", CodeCheck::BadCheck},   // typo in the check
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ1CM", CodeCheck::BadCheck},   // typo in the data
      {"K37M9QXR2VBN4TD8WFHJ6PYZ0CM", CodeCheck::BadCheck},   // two swapped
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0C", CodeCheck::WrongLength},  // one left out
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0CMM", CodeCheck::WrongLength},
      {"", CodeCheck::WrongLength},
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0C!", CodeCheck::BadCharacter},
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0\xC3\xA9M", CodeCheck::BadCharacter},
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ0\xFFM", CodeCheck::BadCharacter},
      {"7K3M9QXR2VBN4TD8WFHJ6PYZ*CM", CodeCheck::BadCharacter},  // a check symbol among the data
  };
  for (const auto& c : cases) {
    std::string canonical = "left over";
    EXPECT_EQ(CleanPairingCode(c.typed, canonical), c.want) << c.typed;
    EXPECT_EQ(canonical, c.want == CodeCheck::Ok ? kCode : "") << c.typed;
  }
}
