// Helpers shared by the drive operations: registry access, remote paths.
#pragma once
#include <string>

#include "platform/forms.h"

class TMainForm;

namespace drives {

// Opens path with at most four attempts, 500 ms apart; after each failed
// attempt but the last, traces retryTrace followed by the retry number.
bool OpenKeyWithRetries(TMainForm& form, vcl::TRegistry& reg, const std::string& path, bool canCreate,
                        const std::string& retryTrace);

// Name of a registry value type for trace lines ("REG_DWORD", or the number).
std::string RegTypeName(uint32_t type);

// Remote paths name the same share whatever the case of their letters.
bool SameRemotePath(const std::string& a, const std::string& b);

}  // namespace drives
