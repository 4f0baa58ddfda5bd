// The one-time code that a box prints and a user types into the agent: 26
// characters of Crockford's base32 (130 random bits) and one check character,
// the value of those 26 modulo 37 in Crockford's check alphabet.
#pragma once
#include <cstddef>
#include <string>

namespace discovery {

constexpr size_t kCodeDataChars = 26;
constexpr size_t kCodeChars = kCodeDataChars + 1;

// A new code in its canonical form (27 upper-case characters, no dashes).
// False when the system's generator failed.
bool NewPairingCode(std::string& canonical);

// The canonical code as printed: groups of four, dashes between.
std::string FormatPairingCode(const std::string& canonical);

enum class CodeCheck { Ok, WrongLength, BadCharacter, BadCheck };
// What was typed or pasted (UTF-8): blanks, dashes, invisible characters and
// case do not count, and the letters Crockford reads as digits (I, L -> 1,
// O -> 0) are read so. Ok fills canonical; otherwise it is left empty.
CodeCheck CleanPairingCode(const std::string& typed, std::string& canonical);

}  // namespace discovery
