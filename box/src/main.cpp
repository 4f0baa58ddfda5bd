// shelvar-router: the router's side of Shelvar on a Linux box. See --help.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "daemon.h"

namespace {

const char kHelp[] = R"(usage: shelvar-router --config FILE [--check]

Turns this box into the router of Shelvar's agents: answers their discovery
and removal requests (UDP 234.2.2.7:14677) on the configured interfaces, and
shares every USB stick plugged into the box through Samba. A stick is checked
(fsck in its automatic mode), mounted nosuid,nodev,noexec under mount_root,
shared to the one share user and listed in the lowest free slot. A removal
request unmounts it (never lazily) unless a file on it is still open; a stick
pulled out is unlisted at once. Runs in the foreground and logs one line per
event to standard error.

  --config FILE   the configuration (/etc/shelvar-router/shelvar-router.conf)
  --check         check the configuration and exit: 0 when it is sound
  --help          this text
)";

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--check") {
      check = true;
    } else if (arg == "--config" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::fprintf(stderr, "shelvar-router: unknown argument \"%s\" (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs("shelvar-router: --config FILE is needed (see --help)\n", stderr);
    return 2;
  }
  router::Config config;
  const auto errors = router::LoadConfig(file, config);
  for (const auto& e : errors) std::fprintf(stderr, "shelvar-router: %s\n", e.c_str());
  if (!errors.empty()) {
    std::fputs("shelvar-router: not started: the configuration needs the changes above\n", stderr);
    return 2;
  }
  if (check) {
    std::fputs("shelvar-router: configuration sound\n", stderr);
    return 0;
  }
  if (geteuid() != 0) {
    std::fputs("shelvar-router: not started: it mounts sticks and needs root\n", stderr);
    return 2;
  }
  router::Daemon daemon(config);
  if (const std::string why = daemon.Start(); !why.empty()) {
    std::fprintf(stderr, "shelvar-router: not started: %s\n", why.c_str());
    return 1;
  }
  return daemon.Run();
}
