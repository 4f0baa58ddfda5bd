/*
 * Opens the per-interface discovery socket: it binds the port on all addresses, joins the group on
 * one interface and sends through that interface.
 */
#include "group_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/wire.h"

int OpenGroupSocket(uint32_t iface) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  const int one = 1, zero = 0, ttl = static_cast<int>(discovery::kMulticastTtl);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(discovery::kPort);
  // The socket binds the wildcard address, since group datagrams carry the group as their
  // destination address.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  in_addr if_addr{};
  if_addr.s_addr = htonl(iface);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(discovery::kGroupAddress);
  join.imr_interface = if_addr;
  // SO_REUSEADDR must come before bind so that one socket per interface can share the port.
  // Turning IP_MULTICAST_ALL off limits delivery to this socket's own membership.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &if_addr, sizeof if_addr) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero) != 0) {
    // Any failed step discards the socket rather than return one half set up.
    close(sock);
    return -1;
  }
  return sock;
}
