// router_emulator_probe: plays the agent's part once, for checking the
// emulator: sends one request from ADDR and prints every datagram that comes
// back to the group within the wait, opened with the key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/settings.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"
#include "group_socket.h"
#include "protocol/ipv4.h"

int main(int argc, char** argv) {
  std::string key, iface_text, to_text;
  int remove_slot = -1, wait_ms = 1000;
  bool send_request = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--key") key = value;
    else if (arg == "--iface") iface_text = value;
    else if (arg == "--remove") remove_slot = std::stoi(value);
    else if (arg == "--wait") wait_ms = std::stoi(value);
    else if (arg == "--to") to_text = value;
    else if (arg == "--listen-only") send_request = value != "1";
  }
  const auto iface = platform::ParseIPv4(iface_text);
  if (key.size() != 32 || !iface) {
    std::fprintf(stderr, "usage: router_emulator_probe --key KEY --iface ADDR [--remove SLOT] [--wait MS] [--listen-only 1] [--to UNICAST]\n");
    return 2;
  }
  Settings().packet_key = key;
  const int sock = OpenGroupSocket(*iface);
  if (sock < 0) {
    std::perror("probe socket");
    return 2;
  }
  if (send_request) {
    discovery::BuildRequest(plain_buf, remove_slot >= 0, remove_slot);
    EncryptPacket();
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(discovery::kPort);
    group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
    // A request sent to one address instead of the group: a router must not take it.
    if (const auto to = platform::ParseIPv4(to_text)) group.sin_addr.s_addr = htonl(*to);
    if (sendto(sock, cipher_buf, kDatagramSize, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
      std::perror("probe sendto");
      return 2;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    const std::string sender = platform::FormatIPv4(ntohl(from.sin_addr.s_addr));
    std::memset(cipher_buf, 0, sizeof cipher_buf);
    std::memcpy(cipher_buf, buf, static_cast<size_t>(n) < kDatagramSize ? static_cast<size_t>(n) : kDatagramSize);
    DecryptPacket();
    if (n != static_cast<ssize_t>(kDatagramSize) || discovery::Classify(plain_buf) != discovery::MessageKind::Reply) {
      std::printf("other %zd bytes from %s\n", n, sender.c_str());
    } else {
      RouterInfo r;
      std::memcpy(&r, plain_buf + discovery::kRecordOffset, sizeof r);
      std::printf("reply from %s address=%s name=%s user=%s password=%s flags=%s", sender.c_str(),
                  FieldText(r.router_ipaddr).c_str(), FieldText(r.router_name).c_str(), FieldText(r.username).c_str(),
                  FieldText(r.password).c_str(), FieldText(r.savely_removed).c_str());
      for (int s = 0; s < kSlotCount; ++s)
        if (r.share_name[s][0]) std::printf(" share%d=%s", s, FieldText(r.share_name[s]).c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
