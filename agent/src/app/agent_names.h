// The names by which the agent and its data are found: a second instance and
// `Shelvar.exe /pair` look for its window and mutex, the installer and the
// uninstaller for its key. Each is spelled here once.
#pragma once

inline constexpr char kAgentKey[] = "\\Software\\Tarnic\\Shelvar";
inline constexpr char kAgentClass[] = "TMainForm";
inline constexpr char kAgentTitle[] = "Shelvar";
inline constexpr char kMutexName[] = "Tarnic_Shelvar";
