// shelvar-router: the router's side of Shelvar on a Linux box. See --help.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "pairing_desk.h"
#include "state_lock.h"
#include "status/report.h"

namespace {

const char kHelp[] = R"(usage: shelvar-router [--config FILE] [--check]
       shelvar-router [--config FILE] pair [--name LABEL] | pcs | unpair NAME
       shelvar-router [--config FILE] status [--json]
       shelvar-router --version | --help

Turns this box into the router of Shelvar's agents: answers their discovery
and removal requests (UDP 234.2.2.7:14677) on the configured interfaces, and
shares every USB stick plugged into the box through Samba. A stick is checked
(fsck in its automatic mode), mounted nosuid,nodev,noexec under mount_root,
shared to the one share user and listed in the lowest free slot. A removal
request unmounts it (never lazily) unless a file on it is still open; a stick
pulled out is unlisted at once. Runs in the foreground and logs one line per
event to standard error. One daemon runs per state_dir.

  --config FILE   the configuration (/etc/shelvar-router/shelvar-router.conf
                  unless given)
  --check         check the configuration and every file and folder the start
                  needs, then exit: 0 when it is sound, 2 when not (each fault
                  as FILE:LINE: key: why)

Pairing (root only; asks the running daemon):
  pair [--name LABEL]  prints a one-time code ("Code: ..."), then waits for a
                       PC to use it ("Paired: <PC name>") or for it to expire
                       (10 minutes); the time left is shown meanwhile
  pcs                  lists the paired PCs: name, label, when last heard
  unpair NAME          removes the PC with that name or label: its key, its
                       Samba account and its open sessions

What the running daemon serves (root only):
  status [--json]      each stick (label, filesystem, driver: the kernel's or a
                       FUSE program, read-only and why, free space, state) and
                       each paired PC (name, when last heard, open sessions);
                       --json: the same as one JSON object

  --version       the version
  --help          this text
)";

const char kDefaultConfig[] = "/etc/shelvar-router/shelvar-router.conf";

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  bool check = false;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("shelvar-router " SHELVAR_VERSION);
      return 0;
    }
    if (!command.empty() && command[0] == "pair" && command.size() == 1 && arg == "--name" && i + 1 < argc) {
      command.push_back(argv[++i]);
    } else if (!command.empty() && command[0] == "unpair" && command.size() == 1) {
      command.push_back(arg);
    } else if (!command.empty() && command[0] == "status" && command.size() == 1 && arg == "--json") {
      command.push_back(arg);
    } else if (command.empty() && (arg == "pair" || arg == "pcs" || arg == "unpair" || arg == "status")) {
      command.push_back(arg);
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--config" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::fprintf(stderr, "shelvar-router: unknown argument \"%s\" (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (!command.empty()) {
    if (command[0] == "unpair" && command.size() != 2) {
      std::fputs("shelvar-router: unpair NAME: which PC (see pcs)\n", stderr);
      return 2;
    }
    if (geteuid() != 0) {
      std::fputs("shelvar-router: only root may pair, list or unpair PCs or ask for the status (run as root)\n", stderr);
      return 2;
    }
  }
  if (file.empty()) file = kDefaultConfig;
  router::Config config;
  const auto errors = router::LoadConfig(file, config);
  for (const auto& e : errors) std::fprintf(stderr, "shelvar-router: %s\n", e.c_str());
  if (!errors.empty()) {
    // --check is asked for a verdict; a start says that it did not start.
    if (check || !command.empty())
      std::fprintf(stderr, "shelvar-router: %s needs the changes above\n", file.c_str());
    else
      std::fprintf(stderr, "shelvar-router: not started: %s needs the changes above\n", file.c_str());
    return 2;
  }
  if (!command.empty() && command[0] == "status") return router::RunStatusCommand(config, command.size() == 2);
  if (!command.empty()) return router::RunControlCommand(config, command);
  if (check) {
    std::fprintf(stderr, "shelvar-router: configuration sound\n");
    return 0;
  }
  if (geteuid() != 0) {
    std::fputs("shelvar-router: not started: it mounts sticks and needs root (run as root)\n", stderr);
    return 2;
  }
  // Held until the process ends: the lock goes with it, however it ends.
  int lock = -1;
  if (const std::string why = router::LockStateDir(config.state_dir, lock); !why.empty()) {
    std::fprintf(stderr, "shelvar-router: not started: %s\n", why.c_str());
    return 1;
  }
  router::Daemon daemon(config);
  if (const std::string why = daemon.Start(); !why.empty()) {
    std::fprintf(stderr, "shelvar-router: not started: %s\n", why.c_str());
    return 1;
  }
  return daemon.Run();
}
