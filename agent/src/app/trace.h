// The trace channel: one diagnostic line to the viewer window, if one runs.
#pragma once
#include <string>

void Trace(const std::string& text);

// A cycle of the poll or the reconcile timer begins: the viewer gets a fresh
// share of the agent's time. A viewer that stopped answering costs the agent
// at most kTraceCycleBudgetMs between two cycle beginnings, whatever the
// number of lines.
void TraceCycleBegins();

constexpr unsigned kTraceCycleBudgetMs = 2000;
