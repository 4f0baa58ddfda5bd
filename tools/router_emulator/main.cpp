// router_emulator: answers the agent's discovery requests on one interface
// with a router record that can be changed while it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/settings.h"
#include "protocol/wire.h"
#include "emulator.h"
#include "samba.h"
#include "group_socket.h"
#include "signal_pipe.h"
#include "protocol/ipv4.h"

namespace {

const char kHelp[] = R"(usage: router_emulator --key KEY --iface ADDR [options]

Speaks the router's side of the Shelvar discovery protocol: joins group
234.2.2.7 on the interface whose address is ADDR, listens on UDP port 14677,
opens every datagram with KEY and answers each discovery request and each
removal request with a reply that carries the router record. Replies go to
234.2.2.7:14677 through that interface, time-to-live 3, multicast loopback off.

options:
  --key KEY          the 32-character packet key (the agent's packet_key)
  --iface ADDR       IPv4 address of the interface to serve
  --address ADDR     router_ipaddr in the record (default: the --iface address)
  --name NAME        router_name (default "Router")
  --user U           username (default "guest")
  --password P       password (default "guest")
  --password-file F  the password from the first line of file F (keeps it off
                     the command line)
  --share SLOT=NAME  list share NAME in slot 0..25 (repeatable)
  --flag SLOT=C      the savely_removed character of a slot (default "1" for all)
  --control PATH     also read commands from the FIFO PATH (created if missing,
                     held open for reading and writing so writers never block)
  --log PATH         append every log line to PATH as well as to stdout
  --samba DIR        serve the USB sticks for real: each subfolder of DIR is a
                     stick. A private smbd (needs root) listens on ADDR only,
                     with SMB2 or later, signing mandatory and no guest; its one
                     user is the record's user with the record's password as
                     they are at start, acting on the files as DIR's owner.
                     A new subfolder takes the lowest free slot and is shared,
                     then listed; a removed one is unlisted and no longer
                     shared. A removal request stops sharing the slot's stick
                     and unlists it before the reply, until its folder is
                     removed and made again (pulled out, plugged in).
  --help             this text

log lines (stdout, flushed per line):
  request discovery from A.B.C.D
  request remove slot N from A.B.C.D
  ignored datagram from A.B.C.D (<why>)
  reply sent to 234.2.2.7               (the group: every reply is multicast)
  ok <command> | error <why>            (one per command)
  stick NAME plugged into slot N | pulled out of slot N | ejected from slot N

commands, one per line, on standard input and on the --control FIFO:
  list SLOT NAME            list a share (NAME may hold spaces, at most 33 bytes)
  unlist SLOT               remove a share from the list
  clear                     unlist every share
  flag SLOT C               set the slot's savely_removed character
  name TEXT | user TEXT | password TEXT
  name-hex HEX              router_name from hex bytes (line feeds, escape bytes)
  delay MS                  answer each request MS milliseconds late (0: at once)
  junk MS                   send 4096 bytes of junk to the group every MS
                            milliseconds, silent or not (0 stops)
  address TEXT              router_ipaddr in the record; "address -" empties it
  silent | resume           stop / start answering requests (they are still logged)
  quit                      exit (as do SIGTERM and SIGINT)
  send wrongkey             a reply sealed under another key
  send truncated            the first 100 bytes of a reply
  send notreply             a sealed "Tarnic_USB_req"
  send reply-address A.B.C.D    a reply naming another router address
  send reply-share SLOT NAME    a reply whose share in SLOT is NAME, byte for byte
  send double               two replies back to back
)";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "router_emulator: %s\n", why.c_str());
  std::exit(2);
}

bool SplitSlot(const std::string& text, int& slot, std::string& value) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq > 2) return false;
  for (size_t i = 0; i < eq; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  slot = std::stoi(text.substr(0, eq));
  value = text.substr(eq + 1);
  return slot < kSlotCount;
}

// Lines from a byte stream, with the partial line kept between reads.
struct LineReader {
  int fd = -1;
  std::string pending;
  // False at end of stream or on error.
  template <typename F>
  bool Read(F&& each_line) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!each_line(line)) return true;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string key, iface_text, log_path, control_path, samba_dir;
  bool have_address = false;
  emulator::Record record;
  record.name = "Router";
  record.user = "guest";
  record.password = "guest";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) Fail("missing value after " + arg + " (see --help)");
    const std::string value = argv[++i];
    int slot = 0;
    std::string text;
    if (arg == "--key") {
      key = value;
    } else if (arg == "--iface") {
      iface_text = value;
    } else if (arg == "--address") {
      record.address = value;
      have_address = true;
    } else if (arg == "--name") {
      record.name = value;
    } else if (arg == "--user") {
      record.user = value;
    } else if (arg == "--password") {
      record.password = value;
    } else if (arg == "--password-file") {
      std::ifstream in(value);
      if (!in || !std::getline(in, record.password)) Fail("cannot read a password from " + value);
    } else if (arg == "--samba") {
      samba_dir = value;
    } else if (arg == "--share") {
      if (!SplitSlot(value, slot, text) || text.size() > kShareNameWidth) Fail("bad --share " + value);
      record.shares[slot] = text;
    } else if (arg == "--flag") {
      if (!SplitSlot(value, slot, text) || text.size() != 1) Fail("bad --flag " + value);
      record.flags[slot] = text[0];
    } else if (arg == "--control") {
      control_path = value;
    } else if (arg == "--log") {
      log_path = value;
    } else {
      Fail("unknown option " + arg + " (see --help)");
    }
  }
  if (key.size() != 32) Fail("--key must be the 32-character packet key");
  const auto iface = platform::ParseIPv4(iface_text);
  if (!iface) Fail("--iface must be a dotted IPv4 address");
  if (!have_address) record.address = iface_text;
  Settings().packet_key = key;

  FILE* log_file = nullptr;
  if (!log_path.empty() && !(log_file = std::fopen(log_path.c_str(), "a"))) Fail("cannot open " + log_path);
  auto log = [log_file](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (log_file) {
      std::fprintf(log_file, "%s\n", line.c_str());
      std::fflush(log_file);
    }
  };

  const int sock = OpenGroupSocket(*iface);
  if (sock < 0)
    Fail("cannot listen on 234.2.2.7:14677 at " + iface_text + ": " + std::strerror(errno));

  bool made_fifo = false;
  LineReader control;
  if (!control_path.empty()) {
    struct stat st {};
    if (stat(control_path.c_str(), &st) != 0) {
      if (mkfifo(control_path.c_str(), 0660) != 0) Fail("mkfifo " + control_path + ": " + std::strerror(errno));
      made_fifo = true;
    } else if (!S_ISFIFO(st.st_mode)) {
      Fail(control_path + " exists and is not a FIFO");
    }
    // Held open for writing too: a writer never blocks, and the last writer
    // closing does not turn the FIFO into an endless end-of-file.
    control.fd = open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control.fd < 0) Fail("open " + control_path + ": " + std::strerror(errno));
  }

  int signal_fd = -1;
  if (std::string why = OpenSignalPipe(signal_fd); !why.empty()) Fail(why);

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);

  emulator::Router router(key, record);
  router.log = log;
  router.now_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  };
  router.send = [&](const std::vector<uint8_t>& bytes) -> std::string {
    if (sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
      return std::string("sendto: ") + std::strerror(errno);
    return {};
  };

  LineReader input;
  input.fd = STDIN_FILENO;
  bool running = true;
  auto command = [&](const std::string& line) { return running = router.OnCommand(line); };

  emulator::Samba samba;
  emulator::Sticks sticks(samba_dir, samba);
  if (!samba_dir.empty()) {
    const std::string why = samba.Start(samba_dir, iface_text, record.user, record.password);
    if (!why.empty()) {
      samba.Stop();
      Fail("samba: " + why);
    }
    sticks.log = log;
    sticks.command = [&](const std::string& line) { router.OnCommand(line); };
    sticks.slot_listed = [&](int slot) { return !router.record().shares[slot].empty(); };
    router.on_removal = [&](int slot) { sticks.Eject(slot); };
    sticks.Sync();
  }

  std::fprintf(stderr, "router_emulator: serving %s as %s\n", iface_text.c_str(),
               record.address.empty() ? "(no address)" : record.address.c_str());
  while (running) {
    std::vector<pollfd> fds = {{sock, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (input.fd >= 0) fds.push_back({input.fd, POLLIN, 0});
    if (control.fd >= 0) fds.push_back({control.fd, POLLIN, 0});
    // The stick folder is looked at twice a second, as a router notices a plug.
    int timeout = router.SendDue();
    if (!samba_dir.empty() && (timeout < 0 || timeout > 500)) timeout = 500;
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents) break;
    if (!samba_dir.empty()) sticks.Sync();
    if (fds[0].revents & POLLIN) {
      std::vector<uint8_t> buf(65536);
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0) router.OnDatagram(buf.data(), static_cast<size_t>(n), platform::FormatIPv4(ntohl(from.sin_addr.s_addr)));
    }
    router.SendDue();
    for (size_t i = 2; i < fds.size() && running; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      LineReader& reader = fds[i].fd == input.fd ? input : control;
      // Standard input may be /dev/null or closed early: then only the FIFO commands.
      if (!reader.Read(command) && &reader == &input) input.fd = -1;
    }
  }
  samba.Stop();
  close(sock);
  if (control.fd >= 0) close(control.fd);
  if (made_fifo) unlink(control_path.c_str());
  if (log_file) std::fclose(log_file);
  return 0;
}
