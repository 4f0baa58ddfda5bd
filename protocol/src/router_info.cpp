/*
 * Turns fixed-width record fields into strings and checks names. Field text stops at the first
 * zero or at the width, and control characters become '?'. Share names lose their trailing spaces.
 * A nameless router gets a fixed label, which also feeds the drive label.
 */
#include "protocol/router_info.h"

#include <algorithm>
#include <cstring>

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string ShareNameAsUsed(const std::string& listed) {
  // The cut works in a zero-filled buffer whose last byte always stays zero.
  char buf[kShareNameWidth] = {};
  // At most width - 1 bytes are copied, so the buffer stays zero-terminated.
  std::memcpy(buf, listed.data(), std::min(listed.size(), kShareNameWidth - 1));
  // Walking back from the end turns trailing spaces into zeros and stops at the first other
  // character, so "Docs  " becomes "Docs" while inner spaces stay.
  for (int i = static_cast<int>(kShareNameWidth) - 1; i >= 0; --i) {
    if (buf[i] == ' ')
      buf[i] = '\0';
    else if (buf[i] != '\0')
      break;
  }
  return FieldText(buf);
}

namespace discovery {

bool IsPlainShareName(const std::string& name) {
  if (name == "." || name == "..") return false;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Control bytes, DEL and the listed separator and wildcard characters are refused; "." and
    // ".." are refused above.
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

}  // namespace discovery

std::string RouterName(const RouterInfo& record) {
  const std::string name = FieldText(record.router_name);
  return name.empty() ? "Tarnic Vela" : Printable(name);
}

std::string DriveLabel(const std::string& share, const RouterInfo& record) {
  return share + " on " + RouterName(record);
}
