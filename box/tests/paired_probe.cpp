// paired_probe: plays a paired PC once, for the box's tests: pairs with a
// code, asks for the record, asks for a removal, or sends a recorded datagram
// again. It sends from a port of its own, so on one host the box's answer
// reaches the probe and not the box's own socket.
//
//   paired_probe --iface ADDR pair CODE PC_NAME KEYFILE
//   paired_probe --iface ADDR ask KEYFILE [SAVE_REQUEST_TO]
//   paired_probe --iface ADDR remove KEYFILE SLOT SAVE_REQUEST_TO
//   paired_probe --iface ADDR replay FILE
//   paired_probe check-capture FILE [SECRET...]
//     FILE: one datagram a line, "SOURCE DESTINATION HEX" (tests/e2e/tools/
//     wire.py); prints what opens under the built-in packet key, what the
//     paired protocol carried, and whether a SECRET is in any datagram in clear.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/packet_cipher.h"
#include "protocol/paired_wire.h"
#include "protocol/pairing_code.h"
#include "protocol/wire.h"
#include "protocol/crypto.h"
#include "protocol/ipv4.h"

namespace paired = discovery::paired;
using Bytes = std::vector<uint8_t>;

namespace {

// The one socket every verb shares, opened by main before anything is sent. It is never bound, so
// the first sendto gives it a port of its own, and answers sent back to that port reach this probe
// rather than the box's socket on the same host.
int g_sock = -1;
// Counts every send attempt, failed ones included, because it is raised before sendto runs; the
// pair verb prints it as the number of datagrams sent.
int g_sent = 0;

// True only when the whole datagram left in a single sendto to the discovery group's address and
// port.
bool SendToGroup(const Bytes& d) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  ++g_sent;
  return sendto(g_sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
         static_cast<ssize_t>(d.size());
}

// A timeout, a poll error, a failed recv and an empty datagram all give an empty vector, so
// callers read empty as nothing heard. The 65536-byte buffer holds any UDP payload and is then
// shrunk to the received length.
Bytes Receive(int wait_ms) {
  pollfd p{g_sock, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return {};
  Bytes buf(65536);
  const ssize_t n = recv(g_sock, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Two lowercase hex digits per byte: the bytes 0x0a, 0xff give "0aff".
std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

// Fills exactly n bytes, and rejects a string of any length other than 2n before writing anything:
// a 31-character word fails for a 16-byte field.
bool Unhex(const std::string& hex, uint8_t* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// What a key file yields: the PC's and the box's 16-byte ids, the 32-byte key, and the keys
// DerivePcKeys derives from that key.
struct Key {
  uint8_t pc_id[16], box_id[16], pc_key[32];
  paired::PcKeys keys;
};

// Reads three whitespace-separated hex words in the order the pair verb writes them: PC id, box
// id, key. The && chain stops at the first word of the wrong size, and it also fails when key
// derivation fails.
bool LoadKey(const std::string& file, Key& k) {
  std::ifstream in(file);
  std::string id, box, key;
  return (in >> id >> box >> key) && Unhex(id, k.pc_id, 16) && Unhex(box, k.box_id, 16) &&
         Unhex(key, k.pc_key, 32) && paired::DerivePcKeys(k.pc_key, k.keys);
}

// One request, its answer (tried three times, a second each).
bool Ask(const Key& k, paired::RequestKind kind, uint8_t slot, const uint8_t* ticket, paired::Reply& reply,
         const std::string& save_request = "") {
  // Value-initialised, so fields not set below start zeroed; a Discovery request therefore carries
  // no ticket from a reply.
  paired::Request r{};
  std::memcpy(r.pc_id, k.pc_id, 16);
  // A fresh nonce for each request; OpenReply is given r, so only an answer to this very request
  // is accepted.
  platform::crypto::RandomBytes(r.nonce, sizeof r.nonce);
  r.kind = kind;
  r.slot = slot;
  if (ticket) std::memcpy(r.ticket, ticket, 16);
  const Bytes d = paired::BuildRequest(k.keys, r);
  // The sealed bytes are written before the first send, so the replay verb can later send exactly
  // this datagram again.
  if (!save_request.empty()) std::ofstream(save_request, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  // Three rounds, each one send followed by up to a second of 200 ms polls, so the function gives
  // up after about three seconds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SendToGroup(d);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      const Bytes a = Receive(200);
      uint8_t id[16];
      // Shorter datagrams cannot hold the header plus a 16-byte id, so they are skipped before
      // IdOf reads from them.
      if (a.size() < paired::kHeaderSize + 16) continue;
      paired::IdOf(a.data(), id);
      // Only a datagram that carries this box's id and opens under the PC's keys as the answer to
      // r ends the wait. Anything else heard on the group is ignored and listening goes on.
      if (std::memcmp(id, k.box_id, 16) == 0 && paired::OpenReply(a.data(), a.size(), k.keys, r, reply)) return true;
    }
  }
  return false;
}

void PrintReply(const paired::Reply& reply) {
  // A farewell is printed as the bare word, without the record.
  if (reply.status == paired::ReplyStatus::Farewell) {
    std::printf("farewell\n");
    return;
  }
  const RouterInfo& rec = reply.record;
  std::printf("record address=%s name=%s user=%s password=%s", FieldText(rec.router_ipaddr).c_str(),
              FieldText(rec.router_name).c_str(), FieldText(rec.username).c_str(), FieldText(rec.password).c_str());
  // Shares whose first byte is zero are left out, and each printed share keeps its slot number.
  for (int s = 0; s < kSlotCount; ++s)
    if (rec.share_name[s][0]) std::printf(" share%d=%s", s, FieldText(rec.share_name[s]).c_str());
  // Outcome and refusal names are found by their enum values; a refusal of None prints neither a
  // colon nor a name.
  if (reply.to_removal) {
    static const char* const kOutcomes[] = {"ejected", "under-way", "busy", "refused"};
    static const char* const kRefusals[] = {"", "stale-ticket", "no-stick", "too-many", "failed"};
    std::printf(" removal=%s%s%s detail=%s", kOutcomes[static_cast<int>(reply.outcome)],
                reply.refusal == paired::RemovalRefusal::None ? "" : ":",
                kRefusals[static_cast<int>(reply.refusal)], reply.detail.c_str());
  }
  std::printf("\n");
}

}  // namespace

// Settings() holds the built-in key: nothing here sets another.
int CheckCapture(const std::vector<std::string>& args) {
  // args[1] is the capture file; every argument after it is a secret to look for.
  std::ifstream in(args[1]);
  if (!in) {
    std::printf("cannot read %s\n", args[1].c_str());
    return 2;
  }
  int lines = 0, legacy = 0, legacy_replies = 0, legacy_requests = 0, secrets = 0;
  int counts[256] = {};
  for (std::string from, to, hex; in >> from >> to >> hex;) {
    ++lines;
    Bytes d(hex.size() / 2);
    // An odd-length hex word, or one that does not parse, stops the whole check with status 2.
    if (hex.size() % 2 || !Unhex(hex, d.data(), d.size())) {
      std::printf("malformed line %d\n", lines);
      return 2;
    }
    // A secret counts once for each datagram it appears in, matched as raw bytes. Empty secrets
    // are skipped because std::search would match an empty pattern at the start of every datagram.
    for (size_t i = 2; i < args.size(); ++i)
      if (!args[i].empty() && std::search(d.begin(), d.end(), args[i].begin(), args[i].end()) != d.end()) ++secrets;
    paired::Type type;
    // Paired datagrams are recognised first. Only a datagram that Classify rejects and that has
    // the legacy datagram size is decrypted as a legacy packet.
    if (paired::Classify(d.data(), d.size(), type)) {
      ++counts[static_cast<uint8_t>(type)];
    } else if (d.size() == kDatagramSize) {
      ++legacy;
      std::memcpy(cipher_buf, d.data(), kDatagramSize);
      // A legacy-sized datagram that fails to decrypt ends the check with status 2.
      if (!DecryptPacket()) return 2;
      const discovery::MessageKind kind = discovery::Classify(plain_buf);
      legacy_replies += kind == discovery::MessageKind::Reply;
      // Removals are counted as requests, together with discovery requests.
      legacy_requests += kind == discovery::MessageKind::Discovery || kind == discovery::MessageKind::Removal;
    }
  }
  std::printf("datagrams=%d legacy=%d builtin_replies=%d builtin_requests=%d pair_requests=%d pair_replies=%d "
              "requests=%d replies=%d secrets_in_clear=%d\n",
              lines, legacy, legacy_replies, legacy_requests, counts[1], counts[2], counts[3], counts[4] + counts[5], secrets);
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // check-capture needs no socket or interface, so it is handled before --iface is looked at.
  if (args.size() >= 2 && args[0] == "check-capture") return CheckCapture(args);
  if (args.size() < 3 || args[0] != "--iface" || !platform::ParseIPv4(args[1])) {
    std::fprintf(stderr, "usage: see the head of paired_probe.cpp\n");
    return 2;
  }
  g_sock = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr if_addr{};
  // ParseIPv4 already succeeded on this string in the check above, so the optional holds a value
  // here.
  if_addr.s_addr = htonl(*platform::ParseIPv4(args[1]));
  // With a TTL of 3 the multicast can cross a few routers; the socket default of 1 keeps it on the
  // local link.
  const int ttl = 3;
  if (g_sock < 0 || setsockopt(g_sock, IPPROTO_IP, IP_MULTICAST_IF, &if_addr, sizeof if_addr) != 0 ||
      setsockopt(g_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    std::perror("paired_probe socket");
    return 2;
  }
  const std::string& verb = args[2];
  // Taken before key derivation, so the printed pairing time covers derivation and every retry.
  const auto start = std::chrono::steady_clock::now();
  if (verb == "pair" && args.size() == 6) {
    std::string code;
    // A code that does not clean to Ok is reported as a typo, and nothing goes on the wire.
    if (discovery::CleanPairingCode(args[3], code) != discovery::CodeCheck::Ok) {
      std::printf("typo: nothing sent\n");
      return 1;
    }
    paired::PairingKeys keys;
    paired::PairRequest request;
    paired::DerivePairingKeys(code, keys);
    platform::crypto::RandomBytes(request.nonce, sizeof request.nonce);
    platform::crypto::RandomBytes(request.agent_random, sizeof request.agent_random);
    request.pc_name = args[4];
    const Bytes d = paired::SealPairRequest(keys, request);
    // Counts every datagram heard, including ones that do not open as the answer to this pair
    // request.
    int received = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      SendToGroup(d);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < until) {
        const Bytes a = Receive(200);
        if (a.empty()) continue;
        ++received;
        paired::PairReply reply;
        // Opening is checked against this request's nonce, so answers to other PCs' pair requests
        // are skipped.
        if (!paired::OpenPairReply(a.data(), a.size(), keys, request.nonce, reply)) continue;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A refusal still names the box. The probe then exits with 1 and writes no key file.
        if (reply.status != paired::PairStatus::Paired) {
          std::printf("refused by %s\n", reply.router_name.c_str());
          return 1;
        }
        Key k;
        // The PC key comes from the code plus both randoms. It is written in the order LoadKey
        // reads back: PC id, box id, key.
        paired::DerivePcKey(code, request.agent_random, reply.box_random, k.pc_key);
        std::ofstream(args[5]) << Hex(reply.pc_id, 16) << " " << Hex(reply.box_id, 16) << " " << Hex(k.pc_key, 32)
                               << "\n";
        std::printf("paired with %s in %.1f ms, %d datagram(s) sent, %d received\n", reply.router_name.c_str(), ms,
                    g_sent, received);
        return 0;
      }
    }
    std::printf("no answer\n");
    return 1;
  }
  // ask takes an optional file in which to save its request; remove always needs a slot and a
  // file.
  if ((verb == "ask" && (args.size() == 4 || args.size() == 5)) || (verb == "remove" && args.size() == 6)) {
    Key k;
    if (!LoadKey(args[3], k)) {
      std::printf("no key in %s\n", args[3].c_str());
      return 2;
    }
    paired::Reply reply;
    // Only ask saves this discovery request; for remove, the save path is used for the removal
    // request instead.
    if (!Ask(k, paired::RequestKind::Discovery, 0, nullptr, reply, verb == "ask" && args.size() == 5 ? args[4] : "")) {
      std::printf("no answer\n");
      return 1;
    }
    // A removal must carry the ticket from the previous reply, so remove first asks for the
    // record. If that answer is a farewell, no removal is sent and the farewell is printed.
    if (verb == "remove" && reply.status == paired::ReplyStatus::Record) {
      uint8_t ticket[16];
      // Copied out because the second Ask writes its answer into the same reply.
      std::memcpy(ticket, reply.ticket, 16);
      if (!Ask(k, paired::RequestKind::Removal, static_cast<uint8_t>(std::stoi(args[4])), ticket, reply, args[5])) {
        std::printf("no answer\n");
        return 1;
      }
    }
    PrintReply(reply);
    return 0;
  }
  if (verb == "replay" && args.size() == 4) {
    // The file's bytes are sent exactly as recorded. The first datagram heard within a second
    // counts as the answer, and its content is not checked.
    std::ifstream in(args[3], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    SendToGroup(Bytes(s.begin(), s.end()));
    const Bytes a = Receive(1000);
    // Exits with 0 either way; only the printed line says whether an answer came.
    std::printf(a.empty() ? "no answer\n" : "answer of %zu bytes\n", a.size());
    return 0;
  }
  std::fprintf(stderr, "usage: see the head of paired_probe.cpp\n");
  return 2;
}
