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
