#include "discovery/router_info.h"

#include <cstring>

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }
