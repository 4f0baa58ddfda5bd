// The trace channel: one diagnostic line to the viewer window, if one runs.
#pragma once
#include <string>

void Trace(const std::string& text);
