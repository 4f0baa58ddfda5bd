// The router record as it travels in a reply and as the agent keeps it: one
// fixed layout of 8-bit text fields, each ending at its first zero byte or at
// the end of its field.
#pragma once
#include <cstddef>
#include <string>

constexpr int kSlotCount = 26;
constexpr size_t kShareNameWidth = 33;

struct RouterInfo {
  char router_ipaddr[16];
  char router_name[129];
  char username[33];
  char password[33];
  char share_name[kSlotCount][kShareNameWidth];
  char savely_removed[27];
};
static_assert(sizeof(RouterInfo) == 1096, "the record is 1096 bytes on the wire");

// Text of a fixed-width field: up to its first zero byte or its width.
std::string FieldText(const char* field, size_t width);
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// A text from a datagram as it may be shown (trace lines, the drive's name in
// Explorer): every control byte becomes '?', so that a sender cannot start a
// line of its own in the trace or drive the viewer's terminal. The record
// itself keeps what came.
std::string Printable(const std::string& text);

// A share name as the drive mapping uses it: at most its first 32 characters,
// without trailing blanks (routers pad their names with blanks). Leading and
// inner blanks stay.
std::string ShareNameAsUsed(const std::string& listed);

namespace discovery {
// A share name that Windows can take as the last part of \\router\share.
// Give it the name as it will be used (ShareNameAsUsed), not as listed.
bool IsPlainShareName(const std::string& name);
}  // namespace discovery

// The router's name as the user sees it: Printable, "Tarnic Vela" when the
// record names none.
std::string RouterName(const RouterInfo& record);

// The name Explorer shows for a drive of the share: "share on router", with
// the router's name as above.
std::string DriveLabel(const std::string& share, const RouterInfo& record);
