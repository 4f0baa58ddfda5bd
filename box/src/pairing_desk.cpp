/*
 * Runs the daemon's pairing desk and the root commands that talk to it. Start loads the pairings
 * file under state_dir, or makes a new box identity. It then builds a Pairing whose actions write
 * that file atomically and run useradd, smbpasswd, smbstatus, smbcontrol and userdel through
 * hooks_.run, and it binds a root-only Unix stream socket. AddPollFds and OnPoll serve that socket
 * one newline-ended command at a time, with every text on the wire in hex. OnDatagram hands paired
 * datagrams to the Pairing and reports account changes through hooks_.accounts_changed.
 * RunControlCommand is the client side: it sends one command and prints the answers until one of
 * them ends the exchange.
 */
#include "pairing_desk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "protocol/pairing_code.h"
#include "protocol/crypto.h"
#include "rules.h"
#include "system.h"

namespace router {
namespace paired = discovery::paired;

namespace {

// A connection whose unfinished command grows past this many bytes is closed.
constexpr size_t kMaxLine = 1024;
// Root peers beyond this many open connections are refused.
constexpr int kMaxClients = 16;
// The time limit handed to hooks_.run for every account program.
constexpr int kAccountTimeoutMs = 30000;

// Splits on any whitespace; a blank line gives no words, which Command treats as malformed.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The whole file or nothing: a crash leaves the old state or the new one.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& why) {
  // The temporary file sits in the same directory, so the rename below replaces the old file in
  // one step on the same filesystem.
  const std::string tmp = path + ".new";
  // O_NOFOLLOW makes open fail if the .new path is a symlink. O_TRUNC discards a leftover from an
  // earlier failed write. A new file is made 0600.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; zero or any other error stops the loop with done
    // short of the size, which fails ok below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at a file whose contents are
  // not yet on disk.
  const bool ok = done == text.size() && fsync(fd) == 0;
  // Saved now because close may overwrite errno.
  const int saved = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // The saved errno explains a failed write or fsync; the current one explains a failed rename.
    why = path + ": " + std::strerror(ok ? errno : saved);
    unlink(tmp.c_str());
    return false;
  }
  // For "/var/lib/s/pairings" this gives "/var/lib/s/", and syncing it makes the rename itself
  // durable. A path without '/' gives "", which fails to open and is skipped; a failed sync is
  // ignored.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}

}  // namespace

std::string ControlSocketPath(const Config& config) { return config.state_dir + "/control"; }

PairingDesk::PairingDesk(const Config& config, Hooks hooks)
    : config_(config), hooks_(std::move(hooks)), state_path_(config.state_dir + "/pairings"),
      socket_path_(ControlSocketPath(config)) {}

PairingDesk::~PairingDesk() {
  for (Client& c : clients_) close(c.fd);
  if (listener_ >= 0) {
    close(listener_);
    // Only the socket this desk bound: another daemon's, made at the same
    // path since, stays where its pair, pcs and unpair find it.
    struct stat st {};
    // bound_inode_ stays zero when the lstat after binding failed, and then nothing is unlinked.
    if (bound_inode_ && lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == bound_inode_ && st.st_dev == bound_device_)
      unlink(socket_path_.c_str());
  }
}

std::string PairingDesk::Start() {
  PairingState state;
  std::ifstream in(state_path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    // A damaged file stops the start instead of being overwritten, so no pairing is lost silently.
    if (!ParsePairingState(text.str(), state, why))
      return state_path_ + " is damaged (" + why + "); move it away to start without pairings";
    hooks_.log("pairings: " + std::to_string(state.pcs.size()) + " paired PC(s)");
  } else {
    // The box's identity, made once: a PC paired with it keeps it.
    std::string why;
    // Every byte starts random; only the first eight may be replaced by a kept identity below.
    if (!platform::crypto::RandomBytes(state.box_id.data(), state.box_id.size()))
      return "no random bytes for the box's identity";
    // A box that sent change hints before it had pairings keeps the identity
    // they named it by: its first half.
    std::ifstream kept(config_.state_dir + "/box-id");
    std::string text;
    // Example: a kept line "0123456789abcdef" gives box_id[0..7] = 01 23 45 67 89 ab cd ef, most
    // significant byte first, and leaves the rest random.
    if (kept && std::getline(kept, text))
      if (const auto id = KeptBoxId(text))
        for (size_t i = 0; i < 8; ++i) state.box_id[i] = static_cast<uint8_t>(*id >> (56 - 8 * i));
    // Written at once, before anything can pair, so a restart reads the same identity back.
    if (!WriteAtomically(state_path_, FormatPairingState(state), why)) return why;
    hooks_.log("pairings: a new box identity in " + state_path_);
  }
  Pairing::Actions actions;
  // Each action captures this, so pairing_ is owned by the desk and must not outlive it.
  actions.add_account = [this](const std::string& a, const std::string& p, Pairing::Actions::AccountDone done) {
    AddAccount(a, p, std::move(done));
  };
  actions.remove_account = [this](const std::string& a) { RemoveAccount(a); };
  actions.save = [this](const PairingState& s, std::string& why) { return Save(s, why); };
  actions.log = hooks_.log;
  pairing_ = std::make_unique<Pairing>(state, actions);
  // Accounts of the PCs paired before a restart are made again: the Samba
  // database may have been reset in between.
  for (const PairedPc& pc : pairing_->state().pcs)
    AddAccount(pc.account, pc.password, [this, account = pc.account](bool ok, const std::string& why) {
      if (!ok) hooks_.log("account " + account + ": " + why);
    });
  // The snapshot that CheckAccounts compares against, so only later changes are reported.
  accounts_ = Accounts();

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) return "the control socket's path is too long: " + socket_path_;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  // Removes a socket left at the path by an earlier run; bind fails when the path exists.
  unlink(socket_path_.c_str());
  // Made root-only before anyone can connect; state_dir itself is 0700 too.
  const mode_t old = umask(077);
  // A failed socket() leaves listener_ negative, so bound is false and errno still holds socket's
  // error.
  const bool bound = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || listen(listener_, 8) != 0) return "control socket " + socket_path_ + ": " + std::strerror(errno);
  struct stat st {};
  // Records which socket this desk made, for the destructor's check.
  if (lstat(socket_path_.c_str(), &st) == 0) bound_inode_ = st.st_ino, bound_device_ = st.st_dev;
  return {};
}

std::vector<std::string> PairingDesk::Accounts() const {
  std::vector<std::string> out;
  if (pairing_)
    for (const PairedPc& pc : pairing_->state().pcs) out.push_back(pc.account);
  return out;
}

bool PairingDesk::Save(const PairingState& state, std::string& why) {
  return WriteAtomically(state_path_, FormatPairingState(state), why);
}

void PairingDesk::AddAccount(const std::string& account, const std::string& password,
                             Pairing::Actions::AccountDone done) {
  // done is called here, synchronously, before any program runs.
  if (!IsSafeUserName(account)) return done(false, "not a safe user name");
  // The system user exists already after a restart (useradd then says 9).
  // No home: nothing of the PC's is ever kept on the box under its name.
  hooks_.run({"useradd", "-r", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", account}, "", kAccountTimeoutMs,
             [this, account, password, done](int made, const std::string& output, const std::string& why) {
               // Any other result fails: a positive exit status reports the program's output, and
               // any other non-zero result passes on hooks_'s own why.
               if (made != 0 && made != 9)
                 return done(false, made > 0 ? "useradd " + account + " failed: " + EscapeForLog(output) : why);
               // With -s, smbpasswd reads the new password and its confirmation from standard
               // input, one line each.
               hooks_.run({"smbpasswd", "-c", config_.samba_config, "-s", "-a", account},
                          password + "\n" + password + "\n", kAccountTimeoutMs,
                          [account, done](int rc, const std::string& output, const std::string& why) {
                            if (rc == 0) return done(true, "");
                            done(false, rc > 0 ? "smbpasswd -a " + account + " failed: " + EscapeForLog(output) : why);
                          });
             });
}

void PairingDesk::RemoveAccount(const std::string& account) {
  if (!IsSafeUserName(account)) return;
  // Out of the password database first, so that no new session opens with
  // it; then its open sessions end (smbstatus still needs the system user to
  // find them), then the system user goes.
  hooks_.run({"smbpasswd", "-c", config_.samba_config, "-x", account}, "", kAccountTimeoutMs,
             [this, account](int rc, const std::string& output, const std::string& why) {
               // A failure is logged, but the sessions and the system user are still dealt with.
               if (rc != 0) hooks_.log("smbpasswd -x " + account + " failed: " + EscapeForLog(output.empty() ? why : output));
               hooks_.run({"smbstatus", "-s", config_.samba_config, "-p", "-u", account}, "", kAccountTimeoutMs,
                          [this, account](int rc, const std::string& output, const std::string&) {
                            // Sessions are ended only when smbstatus succeeded; userdel runs
                            // either way, and its result is ignored.
                            if (rc == 0) EndSessions(account, output);
                            hooks_.run({"userdel", account}, "", kAccountTimeoutMs,
                                       [](int, const std::string&, const std::string&) {});
                          });
             });
}

void PairingDesk::EndSessions(const std::string& account, const std::string& smbstatus_output) {
  std::istringstream in(smbstatus_output);
  for (std::string line; std::getline(in, line);) {
    const auto words = Words(line);
    // Only lines whose second word is exactly the account and whose first word is all digits (at
    // most nine) count. Example: "4711 shv-0a1b2c3d4e5f users ..." ends pid 4711.
    if (words.size() < 2 || words[1] != account || words[0].size() > 9 ||
        !std::all_of(words[0].begin(), words[0].end(), ::isdigit))
      continue;
    // The smbd serving the session is told to shut down.
    hooks_.run({"smbcontrol", "-s", config_.samba_config, words[0], "shutdown"}, "", kAccountTimeoutMs,
               [this, account, pid = words[0]](int rc, const std::string&, const std::string&) {
                 if (rc != 0) hooks_.log("samba: could not end session " + pid + " of " + account);
               });
  }
}

// Calls the hook only when the list of accounts differs from the last snapshot, in content or in
// order.
void PairingDesk::CheckAccounts() {
  if (Accounts() == accounts_) return;
  accounts_ = Accounts();
  if (hooks_.accounts_changed) hooks_.accounts_changed();
}

void PairingDesk::OnDatagram(const uint8_t* data, size_t size, uint32_t sender, const RouterInfo& base,
                             const std::function<void(int slot)>& remove, const Pairing::Answer& answer) {
  paired::Type type;
  // Ignored before Start has built pairing_, and for anything Classify does not recognise.
  if (!pairing_ || !paired::Classify(data, size, type)) return;
  if (type == paired::Type::PairRequest) {
    pairing_->OnPairRequest(data, size, sender, config_.router_name, static_cast<int64_t>(NowMs()), NowUnix(),
                            [this, answer](const std::vector<uint8_t>& sealed) {
                              // The account is there before the PC hears it may use it.
                              CheckAccounts();
                              // A waiting pair command is told which PC used its code.
                              Notify();
                              answer(sealed);
                            });
  } else if (type == paired::Type::Request) {
    const auto sealed =
        pairing_->OnRequest(data, size, sender, base, remove, static_cast<int64_t>(NowMs()), NowUnix());
    // An empty result means the request gets no answer at all.
    if (!sealed.empty()) answer(sealed);
  }
  // Also covers changes made without an answer, such as an unpair request, and a pairing whose
  // answer has not come yet.
  CheckAccounts();
}

std::string PairingDesk::NewCode(const std::string& label) {
  return pairing_ ? pairing_->NewCode(label, static_cast<int64_t>(NowMs())) : std::string();
}

void PairingDesk::AddPollFds(std::vector<pollfd>& fds) const {
  // POLLIN on the listener means a connection is waiting to be accepted.
  if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
  for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
}

void PairingDesk::OnPoll(const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    if (!p.revents) continue;
    if (p.fd == listener_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // A peer whose uid cannot be read counts as not root. The refusal message is the same when
      // the client limit is full.
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0 ||
          static_cast<int>(clients_.size()) >= kMaxClients) {
        hooks_.log("control connection refused: only root may pair or unpair");
        close(fd);
        continue;
      }
      clients_.push_back({fd, "", ""});
      continue;
    }
    // Serve may close a client, marking it with fd -1; such clients are removed after the loop, so
    // the vector is not resized while it is being scanned.
    for (Client& c : clients_)
      if (c.fd == p.fd) Serve(c);
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client& c) {
                                  if (c.fd >= 0) return false;
                                  return true;
                                }),
                 clients_.end());
  CheckAccounts();
}

void PairingDesk::Send(Client& client, const std::string& line) {
  const std::string text = line + "\n";
  // Short lines to a local peer: a full buffer means the peer reads nothing.
  if (client.fd >= 0 && send(client.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                            static_cast<ssize_t>(text.size())) {
    close(client.fd);
    client.fd = -1;
  }
}

void PairingDesk::Serve(Client& client) {
  char buf[512];
  const ssize_t n = recv(client.fd, buf, sizeof buf, 0);
  // Zero means the peer closed. Forgetting its code means a PC that tries the code later finds
  // none pending.
  if (n <= 0) {
    if (!client.waiting_code.empty()) pairing_->Forget(client.waiting_code);
    close(client.fd);
    client.fd = -1;
    return;
  }
  client.in.append(buf, static_cast<size_t>(n));
  // Stops at once if Command closed the client, so no more of its buffered lines are handled.
  for (size_t end; client.fd >= 0 && (end = client.in.find('\n')) != std::string::npos;) {
    const std::string line = client.in.substr(0, end);
    client.in.erase(0, end + 1);
    Command(client, line);
  }
  // What is left is an unfinished line; a newline within kMaxLine bytes is still accepted.
  if (client.fd >= 0 && client.in.size() > kMaxLine) {
    hooks_.log("control connection closed: a line longer than " + std::to_string(kMaxLine) + " bytes");
    close(client.fd);
    client.fd = -1;
  }
}

void PairingDesk::Command(Client& client, const std::string& line) {
  const auto words = Words(line);
  std::string text;
  // A label arrives as hex, and "-" stands for none. A connection may have only one code; a second
  // "pair" on it falls through to the malformed-command close.
  if (words.size() == 2 && words[0] == "pair" && TextFromHex(words[1], 64, text) && text.size() <= 64 &&
      client.waiting_code.empty()) {
    const std::string code = NewCode(text);
    if (code.empty()) return Send(client, "error " + TextToHex("no random bytes for a code"));
    client.waiting_code = code;
    hooks_.log("pairing code made" + (text.empty() ? std::string() : " for \"" + EscapeForLog(text) + "\"") +
         "; it expires in 10 minutes");
    // Example answer: "code <code> 600", the lifetime in seconds.
    return Send(client, "code " + code + " " + std::to_string(kCodeLifetimeMs / 1000));
  }
  if (words.size() == 1 && words[0] == "pcs") {
    // One line per PC, "pc <hex name> <hex label> <last heard>", then "end"; with no PCs, just
    // "end".
    for (const PairedPc& pc : pairing_->state().pcs)
      Send(client, "pc " + TextToHex(pc.name) + " " + TextToHex(pc.label) + " " + std::to_string(pc.last_heard));
    return Send(client, "end");
  }
  if (words.size() == 1 && words[0] == "status") {
    // Each stick line from hooks_.sticks() is passed on as it is.
    for (const std::string& stick : hooks_.sticks()) Send(client, stick);
    // The account too: the command counts each PC's sessions in smbstatus.
    for (const PairedPc& pc : pairing_->state().pcs)
      Send(client, "pc " + TextToHex(pc.name) + " " + TextToHex(pc.label) + " " + std::to_string(pc.last_heard) + " " +
                       pc.account);
    return Send(client, "end");
  }
  // Needs a non-empty name; "unpair -" falls through to the malformed-command close.
  if (words.size() == 2 && words[0] == "unpair" && TextFromHex(words[1], 64, text) && !text.empty()) {
    std::string why;
    if (!pairing_->Unpair(text, static_cast<int64_t>(NowMs()), why)) return Send(client, "error " + TextToHex(why));
    return Send(client, "ok");
  }
  // Any other line, whatever its length or words, ends the connection without an answer.
  hooks_.log("control connection closed: a malformed command");
  close(client.fd);
  client.fd = -1;
}

void PairingDesk::Notify() {
  for (Client& c : clients_) {
    if (c.fd < 0 || c.waiting_code.empty()) continue;
    std::string name;
    // A refused pairing leaves pc_name empty, so its command gets no line here and keeps waiting
    // until its own countdown ends.
    if (pairing_->StateOf(c.waiting_code, static_cast<int64_t>(NowMs()), name) == Pairing::CodeState::Used &&
        !name.empty()) {
      Send(c, "paired " + TextToHex(name));
      c.waiting_code.clear();
    }
  }
}

// ------------------------------------------------------------------ client

namespace {

std::string When(int64_t unix_time) {
  // Zero, the value for a PC never heard from since pairing, prints "never".
  if (unix_time <= 0) return "never";
  const time_t t = static_cast<time_t>(unix_time);
  tm local{};
  char text[32];
  localtime_r(&t, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// One answer line of the daemon, as the admin reads it. Names from PCs are
// escaped: a PC chooses its own name.
void Print(const std::vector<std::string>& command, const std::vector<std::string>& words) {
  std::string a, b;
  if (words[0] == "code" && words.size() == 3) {
    std::printf("Code: %s\n", discovery::FormatPairingCode(words[1]).c_str());
    // The lifetime is given in seconds: 600 prints as 10 minutes.
    std::printf("Type it into \"Pair with a box\" on the PC within %s minutes; waiting...\n",
                std::to_string(std::stol(words[2]) / 60).c_str());
  } else if (words[0] == "paired" && words.size() == 2 && TextFromHex(words[1], 1024, a)) {
    std::printf("Paired: %s\n", EscapeForLog(a).c_str());
  } else if (words[0] == "expired") {
    std::printf("The code expired: no PC used it.\n");
  } else if (words[0] == "pc" && words.size() == 4 && TextFromHex(words[1], 1024, a) && TextFromHex(words[2], 1024, b)) {
    std::printf("%-32s %-20s %s\n", EscapeForLog(a).c_str(), EscapeForLog(b).c_str(),
                When(std::atoll(words[3].c_str())).c_str());
  } else if (words[0] == "ok" && command.size() == 2) {
    std::printf("Unpaired: %s\n", EscapeForLog(command[1]).c_str());
  } else if (words[0] == "error" && words.size() == 2 && TextFromHex(words[1], 1024, a)) {
    std::fprintf(stderr, "shelvar-router: %s\n", EscapeForLog(a).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

namespace {

// What a waiting pair command shows until its code's outcome: on a terminal
// one line that counts down, elsewhere a line each minute.
class TimeLeft {
 public:
  explicit TimeLeft(bool terminal) : terminal_(terminal) {}
  // Sets the end time and the minute count already shown, so a non-terminal run does not print it
  // again at once.
  void Start(int64_t seconds) { end_ = NowUnix() + seconds, shown_ = Minutes(); }
  // How long the wait for an answer may last before the next showing (ms).
  int Wait() const { return end_ ? 1000 : -1; }
  int64_t Left() const { return std::max<int64_t>(0, end_ - NowUnix()); }
  void Show() {
    const int64_t left = Left();
    if (terminal_) {
      std::printf("\r%lld:%02lld left ", static_cast<long long>(left / 60), static_cast<long long>(left % 60));
    } else if (Minutes() != shown_) {
      shown_ = Minutes();
      std::printf("%lld minute(s) left\n", static_cast<long long>(shown_));
    }
    std::fflush(stdout);
  }
  // Before a line of its own: the counting line is ended.
  void Stop() {
    // Sixteen blanks are enough to cover the longest "m:ss left " line.
    if (terminal_ && end_) std::printf("\r%*s\r", 16, "");
    end_ = 0;
  }

 private:
  // Rounds up: 600 s gives 10, 541 s gives 10, 540 s gives 9.
  int64_t Minutes() const { return (Left() + 59) / 60; }
  bool terminal_;
  int64_t end_ = 0, shown_ = -1;
};

}  // namespace

int ConnectControl(const Config& config) {
  const std::string path = ControlSocketPath(config);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path is reported the same way as a missing socket.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "shelvar-router: no control socket at %s\n", path.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "shelvar-router: the daemon does not answer at %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int RunControlCommand(const Config& config, const std::vector<std::string>& command) {
  const int fd = ConnectControl(config);
  if (fd < 0) return 1;
  // On the wire every text is hex: a label with blanks stays one word.
  std::string request = command[0];
  // Example: "pair --name Office PC", with the label quoted as one argument, sends "pair
  // 4f6666696365205043". A plain "unpair NAME" likewise sends its NAME in hex.
  if (command.size() > 1) request += " " + TextToHex(command[1]);
  // A bare "pair" sends "-", which the desk reads as an empty label.
  if (command[0] == "pair" && command.size() == 1) request += " -";
  request += "\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return 1;
  }
  // Chooses between the countdown line and one line per minute.
  TimeLeft time_left(isatty(STDOUT_FILENO) == 1);
  int pcs = 0;
  std::string in;
  char buf[4096];
  int rc = 1;
  for (bool done = false; !done;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, time_left.Wait());
    if (ready < 0 && errno == EINTR) continue;
    // A timeout happens only while a countdown runs, since Wait is -1 otherwise.
    if (ready == 0) {
      // The daemon says nothing when a code expires: the wait ends here.
      if (time_left.Left() == 0) {
        time_left.Stop();
        Print(command, {"expired"});
        break;
      }
      time_left.Show();
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection ends the wait with the result still 1, for example after the daemon
    // refused a malformed command.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    for (size_t end; !done && (end = in.find('\n')) != std::string::npos;) {
      const auto words = Words(in.substr(0, end));
      in.erase(0, end + 1);
      if (words.empty()) continue;
      time_left.Stop();
      // The header is printed once, before the first PC line.
      if (words[0] == "pc" && pcs++ == 0) std::printf("%-32s %-20s %s\n", "PC", "label", "last heard");
      if (words[0] == "end" && command[0] == "pcs" && pcs == 0)
        std::printf("No PC is paired yet: shelvar-router pair makes a code to type into one.\n");
      Print(command, words);
      // Only a count of at most five digits starts a countdown, so stol cannot overflow.
      if (words[0] == "code" && words.size() == 3 && words[2].size() < 6 &&
          std::all_of(words[2].begin(), words[2].end(), ::isdigit)) {
        time_left.Start(std::stol(words[2]));
        time_left.Show();
      }
      // "error" ends the exchange with result 1; "end", "ok" and "paired" end it with 0.
      if (words[0] == "end" || words[0] == "ok" || words[0] == "paired") rc = 0, done = true;
      if (words[0] == "error") done = true;
    }
  }
  time_left.Stop();
  std::fflush(stdout);
  close(fd);
  return rc;
}

}  // namespace router
