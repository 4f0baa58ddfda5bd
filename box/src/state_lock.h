// One daemon per state_dir: two would unmount each other's sticks, write the
// same Samba include and pairings, and the one that stops first would take
// the control socket of the other with it.
#pragma once
#include <string>

namespace router {

// Takes the lock of state_dir (made if missing) for as long as the process
// runs: `fd` stays open. The reason when it cannot; "another shelvar-router
// runs (pid N)" when another daemon holds it.
std::string LockStateDir(const std::string& state_dir, int& fd);

}  // namespace router
