#include "config.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "protocol/ipv4.h"
#include "rules.h"
#include "protocol/settings.h"

namespace router {

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool ParseNumber(const std::string& text, double low, double high, double& out) {
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// A secret file: readable, owned by root, closed to group and others; its
// first line is the secret.
std::string ReadSecret(const std::string& path, std::string& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a file";
  if (st.st_uid != 0 || (st.st_mode & 077) != 0)
    return path + " must be owned by root and readable by root only (chmod 600)";
  std::ifstream in(path);
  if (!in || !std::getline(in, out)) return path + ": cannot read its first line";
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return {};
}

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

}  // namespace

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
  out.packet_key.clear();
  while (std::getline(in, raw)) {
    ++number;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      errors.push_back(where + "not a \"key = value\" line");
      continue;
    }
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    const bool repeatable = key == "interface" || key == "watch_loop_dir";
    if (!repeatable && !seen.insert(key).second) {
      errors.push_back(where + key + " is given twice");
      continue;
    }
    const auto bad = [&](const std::string& why) { errors.push_back(where + key + ": " + why); };
    double number_value = 0;
    if (key == "interface") {
      const auto a = platform::ParseIPv4(value);
      if (!a || *a == 0 || (*a >> 24) >= 224) bad("\"" + EscapeForLog(value) + "\" is not an IPv4 address of a host");
      else out.interfaces.push_back(value);
    } else if (key == "interface_file") {
      if (value.empty() || value[0] != '/') bad("an absolute path");
      else out.interface_file = value, out.interface_file_line = number;
    } else if (key == "router_name") {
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
      else out.watch_loop_dirs.push_back(value);
    } else if (key == "samba_config") {
      if (!IsSafePath(value)) bad("an absolute path of letters, digits and \"/._-\"");
      else out.samba_config = value;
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
  const std::string where = file + ": ";
  if (out.interfaces.empty() && out.interface_file.empty())
    errors.push_back(where + "no interface (the box's IPv4 address to answer on)");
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

std::vector<std::string> LoadConfig(const std::string& file, Config& out) {
  std::ifstream in(file);
  if (!in) return {file + ": " + std::strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors = ParseConfig(text.str(), file, out);
  if (!errors.empty()) return errors;
  const auto at = [&](int line, const char* key) { return file + ":" + std::to_string(line) + ": " + key + ": "; };
  if (out.interfaces.empty()) {
    const std::string where = at(out.interface_file_line, "interface_file");
    std::ifstream in(out.interface_file);
    if (!in) return {where + out.interface_file + ": " + std::strerror(errno) + " (set interface)"};
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      const auto a = platform::ParseIPv4(line);
      if (!a || *a == 0 || (*a >> 24) >= 224)
        return {where + out.interface_file + ": \"" + EscapeForLog(line) + "\" is not an IPv4 address of a host"};
      out.interfaces.push_back(line);
    }
    if (out.interfaces.empty()) return {where + out.interface_file + ": no address in it (set interface)"};
  }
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
  if (const std::string why = ReadSecret(out.share_password_file, out.share_password); !why.empty())
    errors.push_back(where + why);
  else if (out.share_password.empty() || out.share_password.size() > 32)
    errors.push_back(where + out.share_password_file + ": the password has 1 to 32 bytes (the record holds no more)");
  else if (EscapeForLog(out.share_password).find("\\x") != std::string::npos)
    errors.push_back(where + out.share_password_file + ": the password holds control bytes");
  if (!getpwnam(out.share_user.c_str()))
    errors.push_back(file + ": share_user " + out.share_user + " has no account on this box");
  for (const std::string& a : out.interfaces)
    if (!IsBoxAddress(*platform::ParseIPv4(a)))
      errors.push_back(file + ": interface " + a + " is not an address of this box (yet)");
  return errors;
}

}  // namespace router
