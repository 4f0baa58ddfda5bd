// The daemon's configuration: "key = value" lines, "#" comments. A start with
// anything wrong or missing refuses, naming the line, rather than guessing.
// The rule for a value, as the shipped file's header tells the admin: blanks
// at its ends go; a "#" at its start or after a blank begins a comment; a
// value wholly in double or single quotes is taken as it stands inside them,
// "#" and blanks included; a quote left open or text after the closing one
// is refused.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace router {

struct Config {
  std::string file;                      // where it was read, for the messages
  std::map<std::string, int> lines;      // the line of each key given once
  std::vector<std::string> interfaces;  // IPv4 addresses of the box to answer on
  std::vector<int> interface_lines;     // the line of each (0: from interface_file)
  // A loopback address as an interface: only programs on this box reach it,
  // as in a test world that plays the PCs on the box itself.
  bool allow_loopback = false;
  // Without an interface line: a file of addresses, one a line (what the
  // package found at install).
  std::string interface_file;
  int interface_file_line = 0;
  std::string router_name;
  std::string packet_key;               // the agent's default unless set
  std::string packet_key_file;
  bool builtin_key = false;              // packet_key is the agent's built-in one
  int packet_key_file_line = 0;         // where the files were named, for the messages
  int share_password_file_line = 0;
  std::string share_user;
  std::string share_password_file;
  std::string share_password;           // read from share_password_file by Load
  std::string mount_root;
  std::string state_dir;
  std::string samba_config = "/etc/samba/smb.conf";  // whose smbd serves the include
  bool watch_usb = true;                 // USB mass storage is a stick
  bool smb_encrypt = true;               // Samba's encryption desired (no: if the PC asks)
  bool legacy_protocol = false;          // also answer the original protocol under packet_key
  std::vector<std::string> watch_loop_dirs;  // loop devices backed by a file here are sticks too
  std::vector<int> watch_loop_dir_lines;
  int fsck_timeout_seconds = 300;
  bool sync_on_close = true;             // a file closed over SMB is on the stick before the close is answered
  int slots_per_disk = 4;                // a disk with many partitions takes no more
  double replies_per_second = 2;
  double reply_burst = 10;
};

// Parses the text of a configuration file named `file` (for the messages).
// Every error is one line "FILE:LINE: what"; none means the text is sound.
std::vector<std::string> ParseConfig(const std::string& text, const std::string& file, Config& out);

// ParseConfig on the file, then what only the box can tell: the key and
// password files (readable by root only), the share user's account, the
// interfaces' addresses, and every file and folder the start opens or makes
// (state_dir, mount_root, each watch_loop_dir, samba_config, the pairings).
// Errors "FILE:LINE: key: why"; a file only root may read says "run as root".
std::vector<std::string> LoadConfig(const std::string& file, Config& out);

// "FILE:LINE: key: " for a key given once, "FILE: key: " when it was not given.
std::string Where(const Config& config, const std::string& key);

// A name Samba and the system both take as a user name.
bool IsSafeUserName(const std::string& name);

}  // namespace router
