// Registry helpers shared by the letter list and the drive label.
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

}  // namespace drives
