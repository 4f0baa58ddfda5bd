// Each stick as `shelvar-router status` shows it.
#include "daemon.h"
#include "status/report.h"

namespace router {

// Refused has no word of its own and ends as "not-shared", like any value outside the switch.
const char* Daemon::StateWord(State state) {
  switch (state) {
    case State::Naming: return "naming";
    case State::Waiting: return "waiting";
    case State::Checking: return "checking";
    case State::Mounting: return "mounting";
    case State::Shared: return "shared";
    case State::Ejecting: return "removing";
    case State::Releasing: return "held";
    case State::Ejected: return "removed";
    case State::Refused: break;
  }
  return "not-shared";
}

std::vector<std::string> Daemon::StickLines() const {
  std::vector<std::string> lines;
  for (const auto& [name, stick] : sticks_) {
    StickStatus s;
    s.device = name;
    s.label = stick.fs.label;
    s.filesystem = stick.fs.type;
    s.state = StateWord(stick.state);
    s.slot = stick.slot;
    // The share name and folder show only while the stick is mounted. The driver facts also show
    // while Mounting and Releasing, because served already or still holds what MountStick chose.
    const bool mounted = stick.state == State::Shared || stick.state == State::Ejecting;
    if (mounted) {
      s.share = stick.share;
      s.folder = stick.folder;
    }
    if (mounted || stick.state == State::Releasing || stick.state == State::Mounting) {
      s.driver = stick.served.driver;
      s.fuse = stick.served.fuse;
      s.read_only = stick.served.read_only;
      s.read_only_why = stick.served.read_only_why;
    }
    if (stick.state == State::Refused) s.note = stick.note;
    lines.push_back(FormatStickLine(s));
  }
  return lines;
}

}  // namespace router
