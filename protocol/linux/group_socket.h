#pragma once
#include <cstdint>

// A UDP socket on port 14677 that is a member of the discovery group on the
// interface with address iface (host order) and sends through it, TTL 3,
// multicast loop off. It hears the group on that interface only, so that a
// router with several interfaces answers each on its own. -1 on failure
// (errno tells why).
int OpenGroupSocket(uint32_t iface);
