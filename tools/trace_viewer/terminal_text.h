// How the viewer writes a trace line: readable on a terminal, and nothing in it
// that a terminal would act on. A router's name reaches trace lines as the
// router sent it; the agent keeps such bytes, since in the PC's code page they
// are characters. Only what prints them makes them harmless.
#pragma once
#include <cstddef>
#include <string>

// C0 controls and DEL, and C1 controls in their UTF-8 form (C2 80..C2 9F: CSI
// is C2 9B, OSC C2 9D) become \xNN; every other byte passes unchanged, so that
// code-page text (any byte 0x80..0xFF, Korean text included) stays as it was.
inline std::string TerminalText(const char* text, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n);
  auto escape = [&out](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b < 0x20 || b == 0x7F) {
      escape(b);
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escape(b);
      escape(next);
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}
