/*
 * Reads the daemon's configuration and checks it in two stages, reporting every problem it finds
 * rather than stopping at the first. ParseConfig walks the text line by line, fills a Config and
 * collects messages of the form "FILE:LINE: ...", then checks the rules that span keys. LoadConfig
 * reads the file and passes it to ParseConfig, and only when the text is sound does it ask the
 * running box: the interface file, the key and password files, the share user's account, whether
 * each address is the box's own, and the places CheckPlaces looks at. Where builds a message
 * prefix from the per-key line numbers that ParseConfig records.
 */
#include "config.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "pairing.h"
#include "protocol/ipv4.h"
#include "rules.h"
#include "protocol/settings.h"

namespace router {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so "  a b\r" gives "a b"; a string that
// is all blanks gives an empty one.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Only digits and dots, and at most 8 characters, so signs, exponents, "inf" and "nan" never reach
// strtod. strtod must then use up the whole text: "1.2.3" stops at the second dot and is refused.
// Both bounds are inclusive, so "0.1" passes a low bound of 0.1.
bool ParseNumber(const std::string& text, double low, double high, double& out) {
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Declared here because ReadSecret uses it before its definition below.
std::string Failed(const std::string& path);

// A secret file: readable, owned by root, closed to group and others; its
// first line is the secret.
std::string ReadSecret(const std::string& path, std::string& out) {
  // stat follows a symbolic link, so the type, owner and mode checks apply to the file it points
  // to.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Failed(path);
  if (!S_ISREG(st.st_mode)) return path + " is not a file";
  // Any group or other bit fails: mode 0640 is refused, 0600 passes.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0)
    return path + " must be owned by root and readable by root only (chmod 600)";
  std::ifstream in(path);
  if (!in) return Failed(path);
  // A file with no line at all fails here, but an empty first line succeeds with an empty secret;
  // the callers judge its length.
  if (!std::getline(in, out)) return path + ": cannot read its first line";
  // Drops the carriage return of a line written with CRLF endings.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return {};
}

// Compares in host byte order, which is why ntohl is applied to each interface address. A
// getifaddrs failure counts as "not the box's address", and the loop stops at the first match.
bool IsBoxAddress(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      found = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == address;
  freeifaddrs(list);
  return found;
}


// Why a path cannot be used; a permission refused to anyone but root says so.
std::string Failed(const std::string& path) {
  // errno is read once, first, so both the message and the root hint below describe the call that
  // failed.
  const int e = errno;
  std::string why = path + ": " + std::strerror(e);
  // The root hint is added only to a permission error, and only when the process is not already
  // root.
  if ((e == EACCES || e == EPERM) && geteuid() != 0) why += " (run as root)";
  return why;
}

// A value after "=", by the rule in config.h.
bool TakeValue(const std::string& text, std::string& out, std::string& why) {
  // Quoted values: the closing quote must be the same character as the opening one, so in 'a"b'
  // the double quote is kept as text. Example: "a # b"  # note gives a # b.
  std::string s = Trim(text);
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) {
    const size_t close = s.find(s[0], 1);
    if (close == std::string::npos) {
      why = std::string("a quote (") + s[0] + ") that is not closed";
      return false;
    }
    const std::string rest = Trim(s.substr(close + 1));
    if (!rest.empty() && rest[0] != '#') {
      why = "text after the closing quote (a comment begins with \"#\")";
      return false;
    }
    // Empty quotes give an empty value, which each key's own rule then accepts or refuses.
    out = s.substr(1, close - 1);
    return true;
  }
  // Unquoted values: "#" starts a comment only at the very start or after a blank. So abc#def
  // stays whole, abc #def gives abc, and #x gives an empty value.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      s = Trim(s.substr(0, i));
      break;
    }
  out = s;
  return true;
}

// Refuses any 127.x.x.x address unless allow_loopback is set. Text that does not parse returns no
// objection, because the callers have already refused it.
std::string LoopbackRefused(const Config& config, const std::string& address) {
  const auto a = platform::ParseIPv4(address);
  if (!a || (*a >> 24) != 127 || config.allow_loopback) return {};
  return address + " is a loopback address: no PC reaches it (the box's LAN address, or allow_loopback = yes "
         "for PCs played on this box itself)";
}

// A folder of root's that the start makes when it is missing (mkdir, not
// -p) or uses as it is; `follow`: a symbolic link to one will do.
std::string FolderRefused(const std::string& path, bool follow) {
  // With follow, a link to a folder passes; without it, lstat sees the link itself, which is not a
  // folder, so the path is refused.
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Failed(path);
    // The parent is everything before the last "/", and at least one character long: "/var/lib/x"
    // gives "/var/lib", and "/srv" gives "/".
    const std::string parent = path.substr(0, std::max<size_t>(1, path.find_last_of('/')));
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0) return path + " cannot be made: " + Failed(parent);
    if (!S_ISDIR(up.st_mode)) return path + " cannot be made: " + parent + " is not a folder";
    // A missing path is accepted when its parent is an existing folder, because the start makes
    // only the last level.
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return path + " is not a folder of root's";
  return {};
}

}  // namespace

// Accepts 1 to 32 characters. The first must be a lower-case letter or "_"; the rest may be
// lower-case letters, digits, "_" or "-". So "_smb-1" passes, while "-x" and "Bob" are refused.
bool IsSafeUserName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::vector<std::string> ParseConfig(const std::string& text, const std::string& file, Config& out) {
  std::vector<std::string> errors;
  std::set<std::string> seen;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  out.file = file;
  // Cleared so that, afterwards, an empty packet_key means none was given inline, and LoadConfig
  // falls back to a file or the built-in key. Other fields keep their defaults when their key is
  // absent.
  out.packet_key.clear();
  while (std::getline(in, raw)) {
    ++number;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    const std::string line = Trim(raw);
    // Blank and comment lines still advance the count, so each message names the real line of the
    // file.
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      errors.push_back(where + "not a \"key = value\" line");
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    const bool repeatable = key == "interface" || key == "watch_loop_dir";
    // A repeated single-valued key is reported and skipped, and the first value stays. It also
    // stays in `seen`, so a key given with a bad value is never reported as missing as well.
    if (!repeatable && !seen.insert(key).second) {
      errors.push_back(where + key + " is given twice");
      continue;
    }
    // Only single-valued keys are recorded here; Where falls back to "FILE: key: " for the others.
    if (!repeatable) out.lines[key] = number;
    const auto bad = [&](const std::string& why) { errors.push_back(where + key + ": " + why); };
    std::string value, why;
    if (!TakeValue(line.substr(eq + 1), value, why)) {
      bad(why);
      continue;
    }
    double number_value = 0;
    if (key == "interface") {
      const auto a = platform::ParseIPv4(value);
      if (!a || *a == 0 || (*a >> 24) >= 224) {
        bad("\"" + EscapeForLog(value) + "\" is not an IPv4 address of a host");
      } else {
        // Duplicates are found by comparing text. The index of the first copy picks its line from
        // the parallel interface_lines vector.
        const auto first = std::find(out.interfaces.begin(), out.interfaces.end(), value);
        if (first != out.interfaces.end())
          bad(value + " is given twice (first on line " +
              std::to_string(out.interface_lines[static_cast<size_t>(first - out.interfaces.begin())]) + ")");
        else
          out.interfaces.push_back(value), out.interface_lines.push_back(number);
      }
    } else if (key == "interface_file") {
      if (value.empty() || value[0] != '/') bad("an absolute path");
      else out.interface_file = value, out.interface_file_line = number;
    } else if (key == "allow_loopback") {
      if (value != "yes" && value != "no") bad("yes or no");
      else out.allow_loopback = value == "yes";
    } else if (key == "router_name") {
      // Refuses any value in which EscapeForLog writes a byte as an "\x" escape.
      if (value.empty() || value.size() > 128) bad("1 to 128 bytes");
      else if (EscapeForLog(value).find("\\x") != std::string::npos) bad("no control bytes, and UTF-8 only");
      else out.router_name = value;
    } else if (key == "packet_key") {
      if (!IsPacketKey(value)) bad("exactly 32 lower-case letters and digits");
      else out.packet_key = value;
    } else if (key == "packet_key_file") {
      if (value.empty() || value[0] != '/') bad("an absolute path");
      else out.packet_key_file = value, out.packet_key_file_line = number;
    } else if (key == "share_user") {
      if (!IsSafeUserName(value)) bad("a user name of lower-case letters, digits, '_' and '-'");
      else out.share_user = value;
    } else if (key == "share_password_file") {
      if (value.empty() || value[0] != '/') bad("an absolute path");
      else out.share_password_file = value, out.share_password_file_line = number;
    } else if (key == "mount_root" || key == "state_dir" || key == "watch_loop_dir") {
      if (!IsSafePath(value) || value == "/") bad("an absolute path of letters, digits and \"/._-\", not \"/\"");
      else if (key == "mount_root") out.mount_root = value;
      else if (key == "state_dir") out.state_dir = value;
      else out.watch_loop_dirs.push_back(value), out.watch_loop_dir_lines.push_back(number);
    } else if (key == "samba_config") {
      if (!IsSafePath(value)) bad("an absolute path of letters, digits and \"/._-\"");
      else out.samba_config = value;
    } else if (key == "smb_encrypt") {
      if (value != "yes" && value != "no") bad("yes or no");
      else out.smb_encrypt = value == "yes";
    } else if (key == "legacy_protocol") {
      if (value != "yes" && value != "no") bad("yes or no");
      else out.legacy_protocol = value == "yes";
    } else if (key == "sync_on_close") {
      if (value != "yes" && value != "no") bad("yes or no");
      else out.sync_on_close = value == "yes";
    } else if (key == "watch_usb") {
      if (value != "yes" && value != "no") bad("yes or no");
      else out.watch_usb = value == "yes";
    } else if (key == "fsck_timeout") {
      if (!ParseNumber(value, 5, 86400, number_value)) bad("seconds, 5 to 86400");
      else out.fsck_timeout_seconds = static_cast<int>(number_value);
    } else if (key == "slots_per_disk") {
      // The range test alone lets "2.5" through; comparing the value with its integer cast refuses
      // the fraction.
      if (!ParseNumber(value, 1, kSlotCount, number_value) || number_value != static_cast<int>(number_value))
        bad("a whole number, 1 to " + std::to_string(kSlotCount));
      else out.slots_per_disk = static_cast<int>(number_value);
    } else if (key == "replies_per_second") {
      if (!ParseNumber(value, 0.1, 100, number_value)) bad("0.1 to 100");
      else out.replies_per_second = number_value;
    } else if (key == "reply_burst") {
      if (!ParseNumber(value, 1, 1000, number_value)) bad("1 to 1000");
      else out.reply_burst = number_value;
    } else {
      errors.push_back(where + "unknown key \"" + EscapeForLog(key) + "\"");
    }
  }
  // Checked after every line is read, so allow_loopback counts wherever it appears in the file.
  for (size_t i = 0; i < out.interfaces.size(); ++i)
    if (const std::string why = LoopbackRefused(out, out.interfaces[i]); !why.empty())
      errors.push_back(file + ":" + std::to_string(out.interface_lines[i]) + ": interface: " + why);
  const std::string where = file + ": ";
  // At least one of the two is needed. When both are given, LoadConfig reads interface_file only
  // if no interface line gave an address.
  if (out.interfaces.empty() && out.interface_file.empty())
    errors.push_back(where + "no interface (the box's IPv4 address to answer on)");
  // `seen` holds every key that was given once, even with a refused value, whose own error has
  // already been reported.
  for (const char* key : {"router_name", "share_user", "share_password_file", "mount_root", "state_dir"})
    if (!seen.count(key)) errors.push_back(where + key + " is missing");
  if (seen.count("packet_key") && seen.count("packet_key_file"))
    errors.push_back(where + "packet_key and packet_key_file: give one of them");
  if (!out.mount_root.empty() && out.mount_root == out.state_dir)
    errors.push_back(where + "mount_root and state_dir must be different folders");
  if (!out.watch_usb && out.watch_loop_dirs.empty())
    errors.push_back(where + "watch_usb = no and no watch_loop_dir: no device could ever be a stick");
  return errors;
}

// Gives "FILE:LINE: key: " for a key that was given, and "FILE: key: " for one that is absent.
std::string Where(const Config& config, const std::string& key) {
  const auto it = config.lines.find(key);
  if (it == config.lines.end()) return config.file + ": " + key + ": ";
  return config.file + ":" + std::to_string(it->second) + ": " + key + ": ";
}

namespace {

// The addresses of interface_file, one a line, checked as interface lines are.
std::string ReadInterfaceFile(Config& out) {
  const std::string& path = out.interface_file;
  std::ifstream in(path);
  if (!in) {
    std::string why = Failed(path);
    // The "set interface" hint is added only when the file does not exist.
    if (errno == ENOENT) why += " (set interface)";
    return why;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string at = path + ":" + std::to_string(number) + ": ";
    const auto a = platform::ParseIPv4(line);
    if (!a || *a == 0 || (*a >> 24) >= 224)
      return path + ": \"" + EscapeForLog(line) + "\" is not an IPv4 address of a host";
    if (std::find(out.interfaces.begin(), out.interfaces.end(), line) != out.interfaces.end())
      return at + line + " is given twice";
    if (const std::string why = LoopbackRefused(out, line); !why.empty()) return at + why;
    out.interfaces.push_back(line);
    // A line of 0 marks an address taken from this file; LoadConfig then points its message at the
    // interface_file line instead.
    out.interface_lines.push_back(0);
  }
  // A file holding only blanks and comments is refused as well.
  if (out.interfaces.empty()) return path + ": no address in it (set interface)";
  return {};
}

// Every file and folder the start opens or makes, as the start will find it.
void CheckPlaces(const Config& config, std::vector<std::string>& errors) {
  // Empty reasons are skipped, so each check's result can be passed straight in.
  const auto refuse = [&](const std::string& key, const std::string& why) {
    if (!why.empty()) errors.push_back(Where(config, key) + why);
  };
  // state_dir may be reached through a symbolic link; mount_root may not.
  const std::string state_refused = FolderRefused(config.state_dir, true);
  refuse("state_dir", state_refused);
  refuse("mount_root", FolderRefused(config.mount_root, false));
  const std::string control = config.state_dir + "/control";
  // The socket path and its terminating NUL must fit in sun_path, so a length equal to its size is
  // already refused.
  if (control.size() >= sizeof(sockaddr_un{}.sun_path))
    refuse("state_dir", "too long for the control socket in it (" + control + ": at most " +
                            std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes)");
  // The pairings the start loads, in a state_dir that can be used at all.
  const std::string pairings = config.state_dir + "/pairings";
  // The pairings file is read only when state_dir itself passed. A missing file is fine; it is the
  // start without pairings.
  if (state_refused.empty()) {
    std::ifstream kept(pairings, std::ios::binary);
    if (kept) {
      std::stringstream text;
      text << kept.rdbuf();
      PairingState state;
      std::string why;
      if (!ParsePairingState(text.str(), state, why))
        refuse("state_dir", pairings + " is damaged (" + why + "); move it away to start without pairings");
    } else if (errno != ENOENT) {
      refuse("state_dir", Failed(pairings));
    }
  }
  for (size_t i = 0; i < config.watch_loop_dirs.size(); ++i) {
    const std::string& dir = config.watch_loop_dirs[i];
    const std::string at = config.file + ":" + std::to_string(config.watch_loop_dir_lines[i]) + ": watch_loop_dir: ";
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) errors.push_back(at + Failed(dir));
    else if (!S_ISDIR(st.st_mode)) errors.push_back(at + dir + " is not a folder");
  }
  // smbpasswd and testparm read it at the start; smbd loads the include from it.
  struct stat st {};
  // Three steps: the path exists, it is a regular file, and it can be opened for reading.
  if (stat(config.samba_config.c_str(), &st) != 0) refuse("samba_config", Failed(config.samba_config));
  else if (!S_ISREG(st.st_mode)) refuse("samba_config", config.samba_config + " is not a file");
  else if (!std::ifstream(config.samba_config)) refuse("samba_config", Failed(config.samba_config));
}

}  // namespace

// The box is asked nothing while the text has errors, because every later check depends on the
// paths and names it gave.
std::vector<std::string> LoadConfig(const std::string& file, Config& out) {
  std::ifstream in(file);
  if (!in) return {Failed(file)};
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors = ParseConfig(text.str(), file, out);
  if (!errors.empty()) return errors;
  const auto at = [&](int line, const char* key) { return file + ":" + std::to_string(line) + ": " + key + ": "; };
  // A bad interface file ends the load at once with that single error, since the address checks
  // below need its contents.
  if (out.interfaces.empty())
    if (const std::string why = ReadInterfaceFile(out); !why.empty())
      return {at(out.interface_file_line, "interface_file") + why};
  // The key comes from packet_key_file if that is named, else from packet_key, else from the
  // built-in default, which builtin_key marks. ParseConfig has already refused naming both.
  if (!out.packet_key_file.empty()) {
    const std::string where = at(out.packet_key_file_line, "packet_key_file");
    if (const std::string why = ReadSecret(out.packet_key_file, out.packet_key); !why.empty())
      errors.push_back(where + why);
    else if (!IsPacketKey(out.packet_key))
      errors.push_back(where + out.packet_key_file + ": not 32 lower-case letters and digits");
  } else if (out.packet_key.empty()) {
    out.packet_key = Settings().packet_key;  // the agent's built-in key
    out.builtin_key = true;
  }
  const std::string where = at(out.share_password_file_line, "share_password_file");
  // The password must be 1 to 32 bytes, with no byte that EscapeForLog escapes as "\x".
  if (const std::string why = ReadSecret(out.share_password_file, out.share_password); !why.empty())
    errors.push_back(where + why);
  else if (out.share_password.empty() || out.share_password.size() > 32)
    errors.push_back(where + out.share_password_file + ": the password has 1 to 32 bytes (the record holds no more)");
  else if (EscapeForLog(out.share_password).find("\\x") != std::string::npos)
    errors.push_back(where + out.share_password_file + ": the password holds control bytes");
  // The share user must already have an account on this box.
  if (!getpwnam(out.share_user.c_str()))
    errors.push_back(Where(out, "share_user") + out.share_user + " has no account on this box");
  for (size_t i = 0; i < out.interfaces.size(); ++i) {
    const std::string& a = out.interfaces[i];
    // Every address here was parsed by ParseConfig or ReadInterfaceFile, so ParseIPv4 yields a
    // value. An address the box does not have yet is still an error.
    if (IsBoxAddress(*platform::ParseIPv4(a))) continue;
    const int line = out.interface_lines[i];
    errors.push_back(line ? at(line, "interface") + a + " is not an address of this box (yet)"
                          : at(out.interface_file_line, "interface_file") + out.interface_file + ": " + a +
                                " is not an address of this box (yet)");
  }
  // CheckPlaces adds to the same list, so all of the box's objections are returned together.
  CheckPlaces(out, errors);
  return errors;
}

}  // namespace router
