/*
 * Implements the `status` command. RunStatusCommand sends "status" over the control socket and
 * reads newline-ended lines until a lone "end". It keeps each line ParseStickLine accepts as a
 * stick and each well-formed five-word "pc" line as a PC, and drops any other line. It then adds
 * free space through statvfs and open sessions through smbstatus, and renders the result with
 * StatusText or StatusJson. FormatStickLine writes the stick-line form that ParseStickLine reads.
 */
#include "status/report.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "pairing.h"
#include "pairing_desk.h"
#include "rules.h"
#include "system.h"

namespace router {

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Accepts 1 to `max` digits; `max` keeps atoi and strtoll in range: 2 for a slot, 9 for a
// smbstatus pid.
bool AllDigits(const std::string& s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), ::isdigit);
}

// A word of the wire: letters, digits and '-' only, so that it stays one
// word and one token in a line or a report.
bool IsToken(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string Bytes(uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < sizeof units / sizeof *units) v /= 1024, ++u;
  char text[32];
  std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

// Empty for 0 or less, which StatusText shows as "never" and StatusJson as null. The ISO form is
// UTC to the second; the other form is local time to the minute.
std::string Heard(int64_t unix_time, bool iso) {
  if (unix_time <= 0) return "";
  const time_t t = static_cast<time_t>(unix_time);
  tm when{};
  char text[32];
  if (iso) {
    gmtime_r(&t, &when);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when);
  } else {
    localtime_r(&t, &when);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &when);
  }
  return text;
}

std::string Json(const std::string& text) {
  // Escaped as the log escapes it first: valid UTF-8 with no control byte,
  // of which JSON needs only the quote and the backslash escaped.
  std::string out = "\"";
  for (const char c : EscapeForLog(text)) {
    // After EscapeForLog, each backslash opens a \xNN escape. Doubling it makes the JSON string
    // decode to the log form, so a tab reads as the four characters \x09.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }

template <typename T>
std::string JsonOrNull(const std::optional<T>& n) {
  return n ? std::to_string(*n) : "null";
}

// What statvfs says of the stick's mount folder, when the folder is a mount
// of its own (not the folder on the box's disk under it).
void AddSpace(StickStatus& stick) {
  if (stick.folder.empty()) return;
  struct stat folder {}, parent {};
  // The folder's parent: "/mnt/usb" for "/mnt/usb/A", and "" (so "/") for "/A". An equal st_dev on
  // both means nothing is mounted on the folder, and statvfs would describe the box's own disk.
  const std::string above = stick.folder.substr(0, stick.folder.rfind('/'));
  if (stat(stick.folder.c_str(), &folder) != 0 || stat(above.empty() ? "/" : above.c_str(), &parent) != 0 ||
      folder.st_dev == parent.st_dev)
    return;
  struct statvfs fs {};
  if (statvfs(stick.folder.c_str(), &fs) != 0) return;
  // Casts blocks to 64 bits before multiplying. f_bavail counts only the blocks an unprivileged
  // user may use, so free space can show less than size minus used.
  stick.free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  stick.size_bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
}

}  // namespace

std::string FormatStickLine(const StickStatus& s) {
  std::string line = "stick device=" + TextToHex(s.device) + " label=" + TextToHex(s.label) +
                     " fs=" + TextToHex(s.filesystem) + " state=" + TextToHex(s.state) +
                     " share=" + TextToHex(s.share) + " slot=" + std::to_string(s.slot) +
                     " folder=" + TextToHex(s.folder) + " driver=" + TextToHex(s.driver) +
                     " fuse=" + (s.fuse ? "1" : "0") + " ro=" + (s.read_only ? "1" : "0") +
                     " ro_why=" + TextToHex(s.read_only_why) + " note=" + TextToHex(s.note);
  return line;
}

bool ParseStickLine(const std::vector<std::string>& words, StickStatus& out) {
  if (words.empty() || words[0] != "stick") return false;
  StickStatus s;
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos) return false;
    const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    // Each text key points at the field it fills. An unknown key matches no branch and is skipped,
    // a word without '=' fails the whole line, and a repeated key keeps its last value.
    std::string* text = key == "device" ? &s.device : key == "label" ? &s.label : key == "fs" ? &s.filesystem
                      : key == "state" ? &s.state : key == "share" ? &s.share : key == "folder" ? &s.folder
                      : key == "driver" ? &s.driver : key == "ro_why" ? &s.read_only_why : key == "note" ? &s.note
                      : nullptr;
    if (text) {
      if (!TextFromHex(value, 1024, *text)) return false;
    } else if (key == "slot") {
      // Accepts "-1" or one or two digits, so a slot is -1 or 0 to 99; "07" reads as 7.
      if (value != "-1" && !AllDigits(value, 2)) return false;
      s.slot = std::atoi(value.c_str());
    } else if (key == "fuse" || key == "ro") {
      if (value != "0" && value != "1") return false;
      (key == "fuse" ? s.fuse : s.read_only) = value == "1";
    }
  }
  // The words that go into a report as they are.
  if (!IsDeviceName(s.device) || !IsToken(s.state)) return false;
  // A stick that is not mounted has an empty folder. Any other folder must pass IsSafePath, since
  // AddSpace later calls stat and statvfs on it.
  if (!s.folder.empty() && !IsSafePath(s.folder)) return false;
  out = s;
  return true;
}

// A user with two smbd processes counts 2. Headers and separator lines fail the pid test and count
// for no one.
std::map<std::string, int> SessionsByUser(const std::string& smbstatus_output) {
  std::map<std::string, int> out;
  std::istringstream in(smbstatus_output);
  for (std::string line; std::getline(in, line);) {
    const auto words = Words(line);
    // "PID Username Group Machine ...": a line that starts with a pid.
    if (words.size() >= 2 && AllDigits(words[0], 9)) ++out[words[1]];
  }
  return out;
}

std::string StatusText(const std::vector<StickStatus>& sticks, const std::vector<PcStatus>& pcs) {
  std::string out = sticks.empty() ? "No stick.\n" : "Sticks:\n";
  for (const StickStatus& s : sticks) {
    out += "  " + s.device + " \"" + EscapeForLog(s.label) + "\": " + s.state;
    // The share is named only while the stick is shared or being removed, even if the field is set
    // in other states.
    if (!s.share.empty() && (s.state == "shared" || s.state == "removing")) out += " as " + EscapeForLog(s.share);
    if (s.slot >= 0) out += " in slot " + std::to_string(s.slot);
    if (!s.note.empty()) out += " (" + EscapeForLog(s.note) + ")";
    out += "\n    " + (s.filesystem.empty() ? std::string("no filesystem known") : EscapeForLog(s.filesystem));
    if (!s.driver.empty())
      out += s.fuse ? ", through " + EscapeForLog(s.driver) + " (FUSE)" : ", by the kernel (" + EscapeForLog(s.driver) + ")";
    if (!s.driver.empty())
      out += s.read_only ? ", read-only" + (s.read_only_why.empty() ? "" : ": " + EscapeForLog(s.read_only_why))
                         : ", writable";
    // Both values are present only when AddSpace found the folder to be a mount of its own.
    if (s.free_bytes && s.size_bytes) out += ", " + Bytes(*s.free_bytes) + " free of " + Bytes(*s.size_bytes);
    out += "\n";
  }
  out += pcs.empty() ? "No paired PC.\n" : "Paired PCs:\n";
  for (const PcStatus& pc : pcs) {
    out += "  " + EscapeForLog(pc.name);
    if (!pc.label.empty()) out += " (" + EscapeForLog(pc.label) + ")";
    out += ": last heard " + (pc.last_heard > 0 ? Heard(pc.last_heard, false) : std::string("never")) + ", ";
    out += pc.sessions ? std::to_string(*pc.sessions) + (*pc.sessions == 1 ? " open session" : " open sessions")
                       : std::string("open sessions unknown (smbstatus did not answer)");
    out += "\n";
  }
  return out;
}

std::string StatusJson(const std::vector<StickStatus>& sticks, const std::vector<PcStatus>& pcs) {
  std::string out = "{\"sticks\": [";
  for (size_t i = 0; i < sticks.size(); ++i) {
    const StickStatus& s = sticks[i];
    out += std::string(i ? "," : "") + "\n  {\"device\": " + Json(s.device) + ", \"label\": " + Json(s.label) +
           ", \"filesystem\": " + JsonOrNull(s.filesystem) + ", \"state\": " + Json(s.state) +
           ", \"share\": " + JsonOrNull(s.share) +
           ", \"slot\": " + (s.slot >= 0 ? std::to_string(s.slot) : "null") +
           ", \"driver\": " + JsonOrNull(s.driver) +
           ", \"fuse\": " + (s.driver.empty() ? "null" : s.fuse ? "true" : "false") +
           ", \"read_only\": " + (s.driver.empty() ? "null" : s.read_only ? "true" : "false") +
           ", \"read_only_why\": " + JsonOrNull(s.read_only_why) + ", \"free_bytes\": " + JsonOrNull(s.free_bytes) +
           ", \"size_bytes\": " + JsonOrNull(s.size_bytes) + ", \"note\": " + JsonOrNull(s.note) + "}";
  }
  out += "],\n \"pcs\": [";
  for (size_t i = 0; i < pcs.size(); ++i) {
    const PcStatus& pc = pcs[i];
    out += std::string(i ? "," : "") + "\n  {\"name\": " + Json(pc.name) + ", \"label\": " + JsonOrNull(pc.label) +
           ", \"last_heard\": " + JsonOrNull(Heard(pc.last_heard, true)) +
           ", \"open_sessions\": " + JsonOrNull(pc.sessions) + "}";
  }
  return out + "]}\n";
}

int RunStatusCommand(const Config& config, bool json) {
  const int fd = ConnectControl(config);
  if (fd < 0) return 1;
  // A daemon that takes longer than this is not going to answer.
  timeval tv{10, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "status\n";
  std::vector<StickStatus> sticks;
  std::vector<PcStatus> pcs;
  bool ended = false;
  // MSG_NOSIGNAL makes a closed socket fail the send with an error instead of raising SIGPIPE in
  // the command.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string in;
    char buf[4096];
    while (!ended) {
      // After the 10 s receive timeout, recv returns an error other than EINTR, which ends the
      // loop with `ended` still false.
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // A line without its newline stays in `in` until more bytes arrive; nothing after "end" is
      // read.
      for (size_t end; !ended && (end = in.find('\n')) != std::string::npos;) {
        const auto words = Words(in.substr(0, end));
        in.erase(0, end + 1);
        StickStatus stick;
        PcStatus pc;
        if (words.size() == 1 && words[0] == "end") {
          ended = true;
        } else if (ParseStickLine(words, stick)) {
          sticks.push_back(stick);
        } else if (words.size() == 5 && words[0] == "pc" && TextFromHex(words[1], 1024, pc.name) &&
                   TextFromHex(words[2], 1024, pc.label) && AllDigits(words[3], 19) && IsSafeUserName(words[4])) {
          pc.last_heard = std::strtoll(words[3].c_str(), nullptr, 10);
          pc.account = words[4];
          pcs.push_back(pc);
        }
      }
    }
  }
  close(fd);
  // With no "end" (the socket closed, failed or timed out) nothing is printed and the exit code is
  // 1, even if some lines had arrived.
  if (!ended) {
    std::fputs("shelvar-router: the daemon did not answer the status request (is it a version without it?)\n", stderr);
    return 1;
  }
  for (StickStatus& s : sticks) AddSpace(s);
  std::string output, why;
  // smbstatus runs only when there are PCs. If it fails, every `sessions` stays empty, which shows
  // as "unknown" or null.
  if (!pcs.empty() && RunProgram({"smbstatus", "-s", config.samba_config, "-p"}, "", 10000, output, why) == 0) {
    const auto sessions = SessionsByUser(output);
    // Sessions are matched by the PC's Samba account; an account absent from smbstatus counts 0.
    for (PcStatus& pc : pcs) pc.sessions = sessions.count(pc.account) ? sessions.at(pc.account) : 0;
  }
  const std::string report = json ? StatusJson(sticks, pcs) : StatusText(sticks, pcs);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace router
