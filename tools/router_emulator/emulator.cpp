#include "emulator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "protocol/settings.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"
#include "protocol/ipv4.h"

namespace emulator {

namespace {

constexpr char kGroupText[] = "234.2.2.7";

void PutText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// The rest of the line after `count` words, spaces inside kept.
std::string Rest(const std::string& line, int count) {
  size_t i = 0;
  for (int w = 0; w < count; ++w) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

bool ParseSlot(const std::string& text, int& slot) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  slot = std::stoi(text);
  return slot < kSlotCount;
}

// The cipher reads the key from the agent's settings; swap it for one seal.
struct KeyScope {
  std::string saved;
  explicit KeyScope(const std::string& key) : saved(Settings().packet_key) { Settings().packet_key = key; }
  ~KeyScope() { Settings().packet_key = saved; }
};

}  // namespace

Record::Record() { std::memset(flags, '1', sizeof flags); }

RouterInfo Record::ToWire() const {
  RouterInfo info;
  std::memset(&info, 0, sizeof info);
  PutText(info.router_ipaddr, sizeof info.router_ipaddr, address);
  PutText(info.router_name, sizeof info.router_name, name);
  PutText(info.username, sizeof info.username, user);
  PutText(info.password, sizeof info.password, password);
  for (int s = 0; s < kSlotCount; ++s) {
    PutText(info.share_name[s], kShareNameWidth, shares[s]);
    info.savely_removed[s] = flags[s];
  }
  return info;
}

Router::Router(std::string key, Record record) : key_(std::move(key)), record_(std::move(record)) {}

std::vector<uint8_t> Router::SealMessage(const uint8_t* message, const std::string& key) const {
  KeyScope scope(key);
  std::memcpy(plain_buf, message, kMessageSize);
  EncryptPacket();
  return std::vector<uint8_t>(cipher_buf, cipher_buf + kDatagramSize);
}

std::vector<uint8_t> Router::SealReply(const RouterInfo& info, const std::string& key) const {
  uint8_t message[kMessageSize];
  discovery::BuildReply(message, info);
  return SealMessage(message, key);
}

std::string Router::SendReply(const std::vector<uint8_t>& datagram) {
  std::string why = send(datagram);
  if (why.empty()) log(std::string("reply sent to ") + kGroupText);
  return why;
}

void Router::OnDatagram(const uint8_t* bytes, size_t size, const std::string& from) {
  if (size != kDatagramSize) {
    log("ignored datagram from " + from + " (" + std::to_string(size) + " bytes, not " +
        std::to_string(kDatagramSize) + ")");
    return;
  }
  uint8_t message[kMessageSize];
  {
    KeyScope scope(key_);
    std::memcpy(cipher_buf, bytes, kDatagramSize);
    DecryptPacket();
    std::memcpy(message, plain_buf, kMessageSize);
  }
  uint8_t slot = 0;
  switch (discovery::Classify(message, &slot)) {
    case discovery::MessageKind::Discovery:
      log("request discovery from " + from);
      break;
    case discovery::MessageKind::Removal:
      log("request remove slot " + std::to_string(slot) + " from " + from);
      if (on_removal && slot < kSlotCount) on_removal(slot);
      break;
    case discovery::MessageKind::Reply:
      log("ignored datagram from " + from + " (a reply, not a request)");
      return;
    case discovery::MessageKind::Other:
      log("ignored datagram from " + from + " (no request under this key)");
      return;
  }
  if (silent_) return;
  if (delay_ms_ > 0) {
    delayed_.emplace_back(now_ms() + delay_ms_, SealReply(record_.ToWire(), key_));
    return;
  }
  const std::string why = SendReply(SealReply(record_.ToWire(), key_));
  if (!why.empty()) log("error " + why);
}

int Router::SendDue() {
  const uint64_t now = now_ms();
  for (size_t i = 0; i < delayed_.size();) {
    if (delayed_[i].first > now) {
      ++i;
      continue;
    }
    const std::string why = SendReply(delayed_[i].second);
    if (!why.empty()) log("error " + why);
    delayed_.erase(delayed_.begin() + static_cast<long>(i));
  }
  if (junk_every_ms_ > 0 && next_junk_ <= now) {
    // Bytes that open into no message under any key: what any host on the
    // LAN can put on the group without knowing the key.
    std::vector<uint8_t> junk(kDatagramSize);
    for (uint8_t& b : junk) {
      junk_seed_ = junk_seed_ * 1103515245u + 12345u;
      b = static_cast<uint8_t>(junk_seed_ >> 16);
    }
    const std::string why = send(junk);
    if (!why.empty()) log("error " + why);
    next_junk_ = now + junk_every_ms_;
  }
  uint64_t next = UINT64_MAX;
  for (const auto& d : delayed_) next = std::min(next, d.first);
  if (junk_every_ms_ > 0) next = std::min(next, next_junk_);
  if (next == UINT64_MAX) return -1;
  return static_cast<int>(next > now ? next - now : 0);
}

bool Router::OnCommand(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return true;  // blank lines are no commands
  line = line.substr(start);
  bool quit = false;
  const std::string why = Command(line, quit);
  // The log shows that a password was set, never the password.
  const std::string shown = line.compare(0, 9, "password ") == 0 ? "password ********" : line;
  log(why.empty() ? "ok " + shown : "error " + why);
  return !quit;
}

std::string Router::Command(const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string verb, a1, a2;
  in >> verb >> a1 >> a2;
  int slot = 0;
  if (verb == "list") {
    if (!ParseSlot(a1, slot)) return "list: slot must be 0 to 25";
    const std::string name = Rest(line, 2);
    if (name.empty()) return "list: a share name is needed";
    if (name.size() > kShareNameWidth) return "list: a share name has at most 33 bytes";
    record_.shares[slot] = name;
  } else if (verb == "unlist") {
    if (!ParseSlot(a1, slot) || !a2.empty()) return "unlist: slot must be 0 to 25";
    record_.shares[slot].clear();
  } else if (verb == "clear") {
    for (auto& s : record_.shares) s.clear();
  } else if (verb == "flag") {
    if (!ParseSlot(a1, slot)) return "flag: slot must be 0 to 25";
    if (a2.size() != 1) return "flag: the flag is one character";
    record_.flags[slot] = a2[0];
  } else if (verb == "name" || verb == "user" || verb == "password") {
    const std::string text = Rest(line, 1);
    const size_t width = verb == "name" ? 129 : 33;
    if (text.size() > width) return verb + ": at most " + std::to_string(width) + " bytes";
    (verb == "name" ? record_.name : verb == "user" ? record_.user : record_.password) = text;
  } else if (verb == "address") {
    std::string text = Rest(line, 1);
    if (text == "-") text.clear();
    if (text.size() > 16) return "address: at most 16 bytes";
    record_.address = text;
  } else if (verb == "name-hex") {
    // For names no command line can carry: line feeds, escape bytes.
    if (a1.size() % 2 != 0 || a1.size() > 2 * 129 || !a2.empty()) return "name-hex: at most 129 bytes in hex";
    std::string text;
    for (size_t i = 0; i < a1.size(); i += 2) {
      const std::string pair = a1.substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "name-hex: not hex";
      text += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    record_.name = text;
  } else if (verb == "delay") {
    if (a1.empty() || a1.size() > 5 || a1.find_first_not_of("0123456789") != std::string::npos)
      return "delay: milliseconds, 0 to 99999";
    delay_ms_ = std::stoul(a1);
  } else if (verb == "junk") {
    if (a1.empty() || a1.size() > 5 || a1.find_first_not_of("0123456789") != std::string::npos)
      return "junk: every so many milliseconds, 0 to 99999 (0 stops)";
    junk_every_ms_ = std::stoul(a1);
    next_junk_ = now_ms();
  } else if (verb == "silent") {
    silent_ = true;
  } else if (verb == "resume") {
    silent_ = false;
  } else if (verb == "quit") {
    quit = true;
  } else if (verb == "send") {
    const RouterInfo info = record_.ToWire();
    if (a1 == "wrongkey") {
      const std::string other = key_ == "wrongkeywrongkeywrongkeywrongkey" ? "otherkeyotherkeyotherkeyotherkey"
                                                                          : "wrongkeywrongkeywrongkeywrongkey";
      return SendReply(SealReply(info, other));
    } else if (a1 == "truncated") {
      std::vector<uint8_t> datagram = SealReply(info, key_);
      datagram.resize(100);
      return SendReply(datagram);
    } else if (a1 == "notreply") {
      uint8_t message[kMessageSize];
      discovery::BuildRequest(message, false, 0);
      return SendReply(SealMessage(message, key_));
    } else if (a1 == "reply-address") {
      const std::string text = Rest(line, 2);
      if (text.empty() || text.size() > 16) return "send reply-address: an address of at most 16 bytes is needed";
      RouterInfo forged = info;
      PutText(forged.router_ipaddr, sizeof forged.router_ipaddr, text);
      return SendReply(SealReply(forged, key_));
    } else if (a1 == "reply-share") {
      if (!ParseSlot(a2, slot)) return "send reply-share: slot must be 0 to 25";
      const std::string name = Rest(line, 3);
      if (name.size() > kShareNameWidth) return "send reply-share: a share name has at most 33 bytes";
      RouterInfo forged = info;
      PutText(forged.share_name[slot], kShareNameWidth, name);
      return SendReply(SealReply(forged, key_));
    } else if (a1 == "double") {
      const std::vector<uint8_t> datagram = SealReply(info, key_);
      std::string why = SendReply(datagram);
      return why.empty() ? SendReply(datagram) : why;
    } else {
      return "send: one of wrongkey, truncated, notreply, reply-address, reply-share, double";
    }
  } else {
    return "unknown command: " + verb;
  }
  return {};
}

}  // namespace emulator
