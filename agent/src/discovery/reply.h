// Opening a received datagram and deciding whether its record may be taken.
// The datagrams carry no authentication, so a reply is trusted only when what
// it says agrees with the network it arrived on: the router it names is a
// unicast host on one of the PC's own subnets (another host than the PC, and
// not the subnet's network or broadcast address) and is the sender itself,
// and its share names, as the drive mapping will use them, are plain names
// that cannot reach outside a share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/router_info.h"
#include "platform/platform.h"

namespace discovery {

enum class Opened { NotReply, Rejected, Reply };

struct OpenedDatagram {
  Opened kind = Opened::NotReply;
  RouterInfo record = {};  // the record as it came (Reply and Rejected)
  std::string why;         // Rejected: which check failed, fit for the trace
};

// Opens the bytes received (at most kDatagramSize are used, the rest counts as
// zero) through cipher_buf and plain_buf. `from` is the sender's address (host
// order), `adapters` the PC's adapter list of this cycle, and
// `default_router_ipaddr` stands in for a record that names no address.
OpenedDatagram OpenDatagram(const uint8_t* bytes, size_t size, uint32_t from,
                            const std::vector<platform::Adapter>& adapters,
                            const std::string& default_router_ipaddr);

// The reason to refuse a record, or empty when it may be taken.
std::string RejectReason(const RouterInfo& record, uint32_t from, const std::vector<platform::Adapter>& adapters,
                         const std::string& default_router_ipaddr);

// A mask that can belong to a real LAN: contiguous, and /8 or longer.
bool IsLanMask(uint32_t mask);

// The trace lines of a record just taken, in their order; every text from the
// record is Printable and the password never appears.
std::vector<std::string> TakenRecordLines(const RouterInfo& record);

}  // namespace discovery
