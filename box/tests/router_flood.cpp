// router_flood: load for measuring shelvar-router, in a network namespace of
// its own (busy_bench.sh). Prints figures, asserts nothing.
//   --flood N M [--remove SLOT]  N senders (127.1.x.y) send M requests each,
//                                as fast as they can; the replies that came
//                                and the daemon's CPU time (--pid) are counted
//   --paired KIND [--request FILE]  the same for the paired protocol: N x M
//                                datagrams of one KIND (junk: pair requests
//                                of no code; unknown: requests of random PC
//                                ids; badmac: FILE's request with its MAC
//                                spoiled; replay: FILE's request as it is);
//                                every reply to any sender is counted
//   --latency SECONDS            one PC asks every 600 ms; the time to the
//                                next reply, p50 / p99 / max; with --remove
//                                SLOT another sender asks for a removal every
//                                two seconds meanwhile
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
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/packet_cipher.h"
#include "protocol/paired_wire.h"
#include "protocol/wire.h"
#include "group_socket.h"
#include "protocol/ipv4.h"
#include "protocol/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t start = close + 2;
  while (start < stat.size()) {
    size_t end = stat.find(' ', start);
    if (end == std::string::npos) end = stat.size();
    f.push_back(stat.substr(start, end - start));
    start = end + 1;
  }
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// A datagram from `source` (and `port`, 0 for any), to the group by way of the interface.
bool SendFrom(uint32_t source, uint32_t iface, const uint8_t* data, size_t size, uint16_t port = 0) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const int one = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(source);
  in_addr out{};
  out.s_addr = htonl(iface);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  const bool ok = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
                  sendto(sock, data, size, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                      static_cast<ssize_t>(size);
  close(sock);
  return ok;
}

// A sealed request, from `source`, to the group by way of the interface.
bool Send(uint32_t source, uint32_t iface, bool remove, int slot) {
  discovery::BuildRequest(plain_buf, remove, slot);
  EncryptPacket();
  return SendFrom(source, iface, cipher_buf, kDatagramSize);
}

namespace paired = discovery::paired;

// Paired floods leave from this port of each spoofed sender, and the replies
// to any of them reach one wildcard socket on it.
constexpr uint16_t kFloodPort = 47999;

// One datagram of the flood's kind; empty for an unknown kind.
std::vector<uint8_t> FloodDatagram(const std::string& kind, const std::vector<uint8_t>& recorded) {
  std::vector<uint8_t> d;
  if (kind == "junk") {
    d.resize(paired::kPairRequestSize);
    platform::crypto::RandomBytes(d.data(), d.size());
    std::memcpy(d.data(), paired::kMagic, 4);
    d[4] = paired::kVersion;
    d[5] = static_cast<uint8_t>(paired::Type::PairRequest);
  } else if (kind == "unknown") {
    paired::Request r{};
    platform::crypto::RandomBytes(r.pc_id, sizeof r.pc_id);
    platform::crypto::RandomBytes(r.nonce, sizeof r.nonce);
    paired::PcKeys keys{};
    platform::crypto::RandomBytes(keys.request_key, sizeof keys.request_key);
    d = paired::BuildRequest(keys, r);
  } else if (kind == "badmac" && recorded.size() == paired::kRequestSize) {
    d = recorded;
    // Fresh random bytes under the old MAC: what a forger without the key sends.
    platform::crypto::RandomBytes(d.data() + paired::kHeaderSize + paired::kIdSize, paired::kRequestNonceSize);
  } else if (kind == "replay" && recorded.size() == paired::kRequestSize) {
    d = recorded;
  }
  return d;
}

// Datagrams of the paired protocol's replies (pair replies among them) that
// reach `sock` within `wait_ms`.
int DrainPaired(int sock, int wait_ms) {
  int replies = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return replies;
    const ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    paired::Type type;
    if (n > 0 && paired::Classify(buf.data(), static_cast<size_t>(n), type) &&
        (type == paired::Type::Reply || type == paired::Type::PairReply))
      ++replies;
  }
}

int PairedFlood(const std::string& kind, const std::string& file, uint32_t iface, int pid, int senders, int each) {
  std::vector<uint8_t> recorded;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (FloodDatagram(kind, recorded).empty()) {
    std::fprintf(stderr, "router_flood: --paired junk|unknown, or badmac|replay with --request FILE of a request\n");
    return 2;
  }
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1, buffer = 1 << 22;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kFloodPort);
  if (sink < 0 || setsockopt(sink, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(sink, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("router_flood: reply socket");
    return 2;
  }
  (void)setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  const long cpu0 = CpuTicks(pid);
  int replies = 0, sent = 0;
  const auto start = Clock::now();
  for (int round = 0; round < each; ++round)
    for (int s = 0; s < senders; ++s) {
      const auto d = FloodDatagram(kind, recorded);
      sent += SendFrom(0x7F010000u + static_cast<uint32_t>(s) + 1, iface, d.data(), d.size(), kFloodPort);
      if (s % 256 == 0) replies += DrainPaired(sink, 0);
    }
  const double secs = Ms(Clock::now() - start) / 1000;
  replies += DrainPaired(sink, 1500);
  const double cpu_ms = (CpuTicks(pid) - cpu0) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("paired %s: %d senders x %d in %.1f s: %d replies (%.1f per 1,000), daemon CPU %.0f ms (%.1f ms per 1,000)\n",
              kind.c_str(), senders, each, secs, replies, replies * 1000.0 / std::max(sent, 1), cpu_ms,
              cpu_ms * 1000.0 / std::max(sent, 1));
  close(sink);
  return 0;
}

// Replies that arrive within `wait_ms`; with `first`, it returns at the first.
int Drain(int sock, int wait_ms, bool first = false) {
  int replies = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return replies;
    // The group carries the requests too: only a reply counts.
    if (recv(sock, cipher_buf, kDatagramSize, 0) != static_cast<ssize_t>(kDatagramSize)) continue;
    DecryptPacket();
    if (discovery::Classify(plain_buf) == discovery::MessageKind::Reply && ++replies && first) return replies;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string key, iface_text, paired_kind, request_file;
  int pid = 0, senders = 0, each = 0, slot = -1;
  double latency_secs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--key") key = next();
    else if (a == "--iface") iface_text = next();
    else if (a == "--pid") pid = std::stoi(next());
    else if (a == "--remove") slot = std::stoi(next());
    else if (a == "--latency") latency_secs = std::stod(next());
    else if (a == "--paired") paired_kind = next();
    else if (a == "--request") request_file = next();
    else if (a == "--flood") senders = std::stoi(next()), each = std::stoi(next());
  }
  const auto iface = platform::ParseIPv4(iface_text);
  if (!paired_kind.empty() && iface && senders > 0)
    return PairedFlood(paired_kind, request_file, *iface, pid, senders, each);
  if (key.size() != 32 || !iface || (senders <= 0 && latency_secs <= 0)) {
    std::fprintf(stderr, "usage: router_flood --key KEY --iface ADDR --pid PID (--flood N M [--paired KIND [--request FILE]] | --latency S) [--remove SLOT]\n");
    return 2;
  }
  Settings().packet_key = key;
  const int listen = OpenGroupSocket(*iface);
  if (listen < 0) {
    std::perror("group socket");
    return 2;
  }
  const int buffer = 1 << 22;
  (void)setsockopt(listen, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  if (senders > 0) {
    const long cpu0 = CpuTicks(pid);
    int replies = 0, sent = 0;
    const auto start = Clock::now();
    for (int round = 0; round < each; ++round)
      for (int s = 0; s < senders; ++s) {
        sent += Send(0x7F010000u + static_cast<uint32_t>(s) + 1, *iface, slot >= 0, slot);
        if (s % 256 == 0) replies += Drain(listen, 0);
      }
    const double secs = Ms(Clock::now() - start) / 1000;
    replies += Drain(listen, 1500);
    const long cpu = CpuTicks(pid) - cpu0;
    const double cpu_ms = cpu * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%d senders x %d %s in %.1f s: %d replies (%.1f per 1,000 requests), daemon CPU %.0f ms (%.1f ms per 1,000 requests)\n",
                senders, each, slot >= 0 ? "removals" : "discovery requests", secs, replies,
                replies * 1000.0 / std::max(sent, 1), cpu_ms, cpu_ms * 1000.0 / std::max(sent, 1));
    return 0;
  }
  std::vector<double> waits;
  int unanswered = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(latency_secs * 1000));
  auto next_removal = Clock::now();
  while (Clock::now() < end) {
    if (slot >= 0 && Clock::now() >= next_removal) {
      Send(0x7F020001u, *iface, true, slot);
      next_removal = Clock::now() + std::chrono::seconds(2);
      Drain(listen, 300);  // its own reply is not the PC's
    }
    Drain(listen, 0);
    const auto t0 = Clock::now();
    Send(0x7F000001u, *iface, false, 0);
    if (Drain(listen, 5000, true) == 0) {
      ++unanswered;
      continue;
    }
    waits.push_back(Ms(Clock::now() - t0));
    // Below the reply budget of one sender (2 a second unless set).
    Drain(listen, 600);
  }
  if (waits.empty()) {
    std::printf("no reply at all\n");
    return 1;
  }
  std::sort(waits.begin(), waits.end());
  const auto at = [&](double q) { return waits[std::min(waits.size() - 1, static_cast<size_t>(q * waits.size()))]; };
  std::printf("%zu requests answered, %d not: answer time p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", waits.size(),
              unanswered, at(0.5), at(0.99), waits.back());
  return 0;
}
