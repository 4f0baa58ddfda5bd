/*
 * Helpers for the drive code. Registry keys are opened with a bounded number of retries, and the
 * form's messages are pumped during each wait. Registry value types are named for trace lines.
 * Remote paths are compared without regard to letter case.
 */
#include "drives/registry_access.h"

#include <cctype>

#include "app/main_form.h"
#include "app/trace.h"
#include "platform/codes.h"

namespace drives {

namespace {
constexpr int kOpenRetries = 3;
constexpr uint32_t kOpenRetryWaitMs = 500;
}  // namespace

bool OpenKeyWithRetries(TMainForm& form, vcl::TRegistry& reg, const std::string& path, bool canCreate,
                        const std::string& retryTrace) {
  // retry counts the waits so far. With kOpenRetries at 3 there are up to four OpenKey calls and
  // three 500 ms waits, and the trace after each wait ends in 1, 2 or 3.
  for (int retry = 0;;) {
    if (reg.OpenKey(path, canCreate)) return true;
    if (retry >= kOpenRetries) return false;
    ++retry;
    form.WaitPumping(kOpenRetryWaitMs);
    Trace(retryTrace + std::to_string(retry));
  }
}

std::string RegTypeName(uint32_t type) {
  switch (type) {
    case sv::kRegNone: return "REG_NONE";
    case sv::kRegSz: return "REG_SZ";
    case sv::kRegExpandSz: return "REG_EXPAND_SZ";
    case sv::kRegBinary: return "REG_BINARY";
    case sv::kRegDword: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case 7: return "REG_MULTI_SZ";
    case 11: return "REG_QWORD";
    default: return "type " + std::to_string(type);
  }
}

bool SameRemotePath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Each char is cast to unsigned char before tolower, which keeps bytes above 127 in its valid
  // range.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace drives
