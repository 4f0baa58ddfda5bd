#include "rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "config.h"

namespace router {

namespace {

constexpr size_t kNameMax = kShareNameWidth - 1;  // the agent uses at most 32 bytes
// Marks a share name may keep: none of them means anything to Windows paths,
// to Samba's parser or its substitutions (%), or to a section header ([ ]).
constexpr char kNameMarks[] = " -_.+()!&'@~";

bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(unsigned char c) { return IsAsciiAlnum(c) || (c != 0 && std::strchr(kNameMarks, c) != nullptr); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Section names Samba gives a meaning of its own.
bool IsReserved(const std::string& name) {
  const std::string l = Lower(name);
  return l == "global" || l == "homes" || l == "printers";
}

// Windows drops trailing blanks and dots from a path's last part, and Samba
// trims blanks around a section name: neither may end (or start) a name.
std::string TrimEnds(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  const size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

// The length of a well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (i + len > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

uint32_t CodePoint(const std::string& text, size_t i, size_t len) {
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])); };
  if (len == 2) return (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
  if (len == 3) return (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
  return (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
}

// Characters that change how a log line reads without showing themselves:
// the C1 controls, Unicode's format characters (general category Cf: bidi
// embeddings, overrides and isolates, zero-width marks, tags) and the line
// and paragraph separators.
bool IsHiddenCharacter(uint32_t cp) {
  static const std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x80, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [&](const auto& r) { return cp >= r.first && cp <= r.second; });
}

bool Taken(const std::string& name, const std::vector<std::string>& taken) {
  const std::string l = Lower(name);
  return IsReserved(name) || std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return Lower(t) == l; });
}

}  // namespace

std::string ShareNameFromLabel(const std::string& label, const std::vector<std::string>& taken) {
  std::string clean;
  for (size_t i = 0; i < label.size();) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (IsNameChar(c)) {
      clean += static_cast<char>(c);
      ++i;
      continue;
    }
    // One '_' per character, so that a label in another script keeps its length.
    const size_t len = Utf8Length(label, i);
    clean += '_';
    i += len ? len : 1;
  }
  clean = TrimEnds(clean.substr(0, kNameMax));
  std::string base = clean;
  if (std::none_of(base.begin(), base.end(), [](char c) { return IsAsciiAlnum(static_cast<unsigned char>(c)); }))
    base = kFallbackShareName;
  std::string name = base;
  for (int n = 2; Taken(name, taken); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    name = TrimEnds(base.substr(0, kNameMax - suffix.size())) + suffix;
  }
  return name;
}

bool IsSafeShareName(const std::string& name) {
  if (name.empty() || name.size() > kNameMax || name != TrimEnds(name) || IsReserved(name)) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return IsNameChar(static_cast<unsigned char>(c)); }))
    return false;
  return ShareNameAsUsed(name) == name && discovery::IsPlainShareName(name);
}

bool IsSafePath(const std::string& path) {
  if (path.size() < 2 || path.size() > 200 || path[0] != '/') return false;
  for (unsigned char c : path)
    if (!IsAsciiAlnum(c) && !std::strchr("/._-", c)) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string EscapeForLog(const std::string& text) {
  std::string out;
  const auto escape = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '\\') escape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = Utf8Length(text, i);
    if (len == 0 || IsHiddenCharacter(CodePoint(text, i, len))) {
      const size_t n = len ? len : 1;
      for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += n;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

std::optional<int> SlotTable::Take(const std::string& uuid) {
  const auto list = [&](int s) {
    listed_[static_cast<size_t>(s)] = uuid;
    kept_[uuid] = s;
    return s;
  };
  if (const auto it = kept_.find(uuid); it != kept_.end() && !Listed(it->second)) return list(it->second);
  const auto kept_by_other = [&](int s) {
    return std::any_of(kept_.begin(), kept_.end(), [&](const auto& k) { return k.second == s && k.first != uuid; });
  };
  for (int s = 0; s < kSlotCount; ++s)
    if (!Listed(s) && !kept_by_other(s)) return list(s);
  for (int s = 0; s < kSlotCount; ++s) {
    if (Listed(s)) continue;
    for (auto it = kept_.begin(); it != kept_.end();) it = it->second == s ? kept_.erase(it) : std::next(it);
    return list(s);
  }
  return std::nullopt;
}

void SlotTable::Free(int slot) {
  if (slot >= 0 && slot < kSlotCount) listed_[static_cast<size_t>(slot)].clear();
}

std::string SambaInclude(const std::vector<SambaShare>& shares, const std::string& user, bool sync_on_close,
                         const SambaGlobals& globals) {
  // A PC's password is the box's record: a PC that changed it (over SAMR,
  // as Windows offers) would lock itself out at the next pairing check.
  std::string out =
      "# Written by shelvar-router whenever a stick comes or goes; changes here are lost.\n"
      "[global]\n"
      "   server min protocol = " + (globals.min_protocol == "SMB3_11" ? std::string("SMB3_11") : "SMB3") + "\n"
      "   server signing = mandatory\n"
      "   server smb encrypt = " + (globals.encrypt ? "desired" : "if_required") + "\n"
      "   ntlm auth = ntlmv2-only\n"
      "   unix password sync = no\n"
      "   pam password change = no\n"
      "   check password script = /bin/false\n"
      "   map to guest = never\n"
      "   restrict anonymous = 2\n";
  // No one may open the shares: none is written (an empty list would let
  // every account in).
  std::istringstream names(user);
  std::string name;
  bool any = false;
  while (names >> name)
    if (IsSafeUserName(name)) any = true;
    else return out;
  for (const SambaShare& share : shares) {
    if (!any || !IsSafeShareName(share.name) || !IsSafePath(share.path)) continue;
    out += "\n[" + share.name + "]\n";
    out += "   path = " + share.path + "\n";
    out += "   valid users = " + user + "\n";
    // The files belong to whoever wrote them on other machines: the one share
    // user acts on them as root, inside a mount without exec, suid or devices,
    // and no link on the stick leads out of it.
    out += "   force user = root\n";
    out += std::string("   read only = ") + (share.read_only ? "yes" : "no") + "\n";
    out += "   guest ok = no\n";
    out += "   wide links = no\n";
    // A family's files need no extended attributes, and DOS attributes kept
    // in them cost a getxattr per file (a round trip to a FUSE program):
    // read-only comes from the owner's write bit, hidden from a leading dot,
    // the dates from the file. Without streams a browser's mark of a
    // download is dropped, as on any FAT stick.
    out += "   ea support = no\n";
    out += "   store dos attributes = no\n";
    out += "   map readonly = yes\n";
    out += "   map archive = no\n";
    // People pull sticks without ejecting: each closed file, and each
    // rename, delete or new folder, is written out before Samba answers.
    if (sync_on_close) out += "   vfs objects = syncops\n";
    if (!share.hidden_name.empty() && IsSafeShareName(share.hidden_name))
      out += "   veto files = /" + share.hidden_name + "/\n";
  }
  return out;
}

std::vector<std::string> SectionNames(const std::string& testparm_output) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < testparm_output.size()) {
    size_t end = testparm_output.find('\n', start);
    if (end == std::string::npos) end = testparm_output.size();
    std::string line = testparm_output.substr(start, end - start);
    start = end + 1;
    const size_t a = line.find_first_not_of(" \t");
    const size_t b = line.find_last_not_of(" \t\r");
    if (a == std::string::npos || line[a] != '[' || line[b] != ']' || b - a < 2) continue;
    const std::string name = TrimEnds(line.substr(a + 1, b - a - 1));
    if (!name.empty() && Lower(name) != "global") names.push_back(name);
  }
  return names;
}

std::vector<FstabEntry> ParseFstab(const std::string& text) {
  std::vector<FstabEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    for (size_t i = 0; i < line.size();) {
      const size_t a = line.find_first_not_of(" \t", i);
      if (a == std::string::npos) break;
      const size_t b = line.find_first_of(" \t", a);
      fields.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      i = b == std::string::npos ? line.size() : b;
    }
    if (fields.size() < 2 || fields[0][0] == '#') continue;
    FstabEntry e;
    e.point = fields[1];
    const size_t eq = fields[0].find('=');
    if (fields[0][0] != '/' && eq != std::string::npos) {
      e.tag = fields[0].substr(0, eq);
      e.value = fields[0].substr(eq + 1);
      if (e.value.size() >= 2 && (e.value.front() == '"' || e.value.front() == '\'') && e.value.back() == e.value.front())
        e.value = e.value.substr(1, e.value.size() - 2);
    } else {
      e.value = fields[0];
    }
    entries.push_back(e);
  }
  return entries;
}

bool SharedBudget::Allow(uint64_t now_ms) {
  if (now_ms > at_ms_) tokens_ = std::min(burst_, tokens_ + static_cast<double>(now_ms - at_ms_) * rate_ / 1000.0);
  at_ms_ = std::max(at_ms_, now_ms);
  if (tokens_ < 1.0) {
    ++dropped_;
    return false;
  }
  tokens_ -= 1.0;
  return true;
}

bool ReplyBudget::Allow(uint32_t sender, uint64_t now_ms) {
  if (buckets_.size() > 4096) {
    // Forget senders whose bucket has refilled: they lose nothing by it.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double tokens = it->second.tokens + static_cast<double>(now_ms - it->second.at_ms) * rate_ / 1000.0;
      it = tokens >= burst_ ? buckets_.erase(it) : std::next(it);
    }
  }
  // Still full of senders that asked a moment ago: a new one is refused until
  // room is made, whatever it costs a spoofed flood.
  if (buckets_.size() > 4096 && !buckets_.count(sender)) return false;
  auto [it, fresh] = buckets_.try_emplace(sender, Bucket{burst_, now_ms});
  Bucket& b = it->second;
  if (!fresh && now_ms > b.at_ms) b.tokens = std::min(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) * rate_ / 1000.0);
  b.at_ms = std::max(b.at_ms, now_ms);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace router
