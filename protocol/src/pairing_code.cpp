#include "protocol/pairing_code.h"

#include <cstdint>
#include <cstring>

#include "protocol/crypto.h"

namespace discovery {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The check alphabet adds five symbols for the values 32 to 36.
constexpr char kCheckAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ*~$=U";

int CheckValue(char c) {
  const char* at = std::strchr(kCheckAlphabet, c);
  return c != '\0' && at ? static_cast<int>(at - kCheckAlphabet) : -1;
}

char CheckCharacter(const std::string& data) {
  int rest = 0;
  for (char c : data) rest = (rest * 32 + CheckValue(c)) % 37;
  return kCheckAlphabet[rest];
}

// Unicode's format characters (category Cf): invisible marks that a paste
// from a web page, a chat or a right-to-left text brings along, the bidi
// embeddings and isolates among them.
bool IsFormatCharacter(uint32_t cp) {
  static const uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& range : kRanges)
    if (cp >= range[0] && cp <= range[1]) return true;
  return false;
}

// Code points a paste brings along that a reader does not see or reads as a
// separator: no-break and other spaces, the Unicode dashes and minus, and
// every format character.
bool Ignorable(uint32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\r' || cp == '\n' || cp == '-' || cp == '_' || cp == 0xA0 ||
         (cp >= 0x2000 && cp <= 0x200A) || (cp >= 0x2010 && cp <= 0x2015) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x2212 || cp == 0x3000 || IsFormatCharacter(cp);
}

// The next code point of UTF-8 text; an ill-formed byte comes back as
// 0xFFFD, which no code holds.
uint32_t NextCodePoint(const std::string& s, size_t& i) {
  const uint8_t b = static_cast<uint8_t>(s[i++]);
  if (b < 0x80) return b;
  const int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b >= 0xF8) return 0xFFFD;
  uint32_t cp = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
  }
  return cp;
}

}  // namespace

bool NewPairingCode(std::string& canonical) {
  canonical.clear();
  uint8_t random[kCodeDataChars];
  if (!platform::crypto::RandomBytes(random, sizeof random)) return false;
  // Five bits from each byte: 26 * 5 = 130 bits, every character uniform.
  for (uint8_t b : random) canonical.push_back(kAlphabet[b & 31]);
  std::memset(random, 0, sizeof random);
  canonical.push_back(CheckCharacter(canonical));
  return true;
}

std::string FormatPairingCode(const std::string& canonical) {
  std::string out;
  for (size_t i = 0; i < canonical.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(canonical[i]);
  }
  return out;
}

CodeCheck CleanPairingCode(const std::string& typed, std::string& canonical) {
  canonical.clear();
  std::string kept;
  for (size_t i = 0; i < typed.size();) {
    uint32_t cp = NextCodePoint(typed, i);
    if (Ignorable(cp)) continue;
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    if (cp == 'I' || cp == 'L') cp = '1';
    if (cp == 'O') cp = '0';
    if (cp >= 0x80 || CheckValue(static_cast<char>(cp)) < 0) return CodeCheck::BadCharacter;
    if (kept.size() >= kCodeChars) return CodeCheck::WrongLength;
    kept.push_back(static_cast<char>(cp));
  }
  if (kept.size() != kCodeChars) return CodeCheck::WrongLength;
  const std::string data = kept.substr(0, kCodeDataChars);
  for (char c : data)
    if (CheckValue(c) >= 32) return CodeCheck::BadCharacter;
  if (CheckCharacter(data) != kept.back()) return CodeCheck::BadCheck;
  canonical = kept;
  return CodeCheck::Ok;
}

}  // namespace discovery
