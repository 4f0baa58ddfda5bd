// The requests of a cycle: one per adapter with an address, each from its own
// socket, and what each failing socket step leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/discovery_fixture.h"

using test::DiscoveryAgent;
using test::Ip;
using test::MakeAdapter;
using test::Open;

namespace {

// The message at the head of the datagram, checked byte by byte; the rest of
// the 2048 bytes must be zero.
void ExpectMessage(const std::vector<uint8_t>& datagram, const std::vector<uint8_t>& head) {
  const std::vector<uint8_t> message = Open(datagram);
  ASSERT_EQ(message.size(), 2048u);
  EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + head.size()), head);
  for (size_t i = head.size(); i < message.size(); ++i) ASSERT_EQ(message[i], 0) << "byte " << i;
}

}  // namespace

TEST(Requests, OneDatagramPerAdapterFromItsOwnSocket) {
  DiscoveryAgent a;
  a.os.adapters = {MakeAdapter({{"192.168.1.10", "255.255.255.0"}, {"10.1.1.1", "255.0.0.0"}}),
                   MakeAdapter({{"0.0.0.0", "0.0.0.0"}}),
                   MakeAdapter({{"172.16.5.5", "255.255.0.0"}})};
  EXPECT_TRUE(a.form->SendOnAllAdapters());
  EXPECT_EQ(a.os.Events("sock."), (std::vector<std::string>{
      "sock.open:100", "sock.opt:100:reuseaddr=1", "sock.bind:100:0.0.0.0:14677", "sock.opt:100:loop=0",
      "sock.opt:100:ttl=3", "sock.opt:100:if=192.168.1.10", "sock.opt:100:membership=234.2.2.7@192.168.1.10",
      "sock.send:100:234.2.2.7:14677:4096", "sock.close:100",
      "sock.open:101", "sock.opt:101:reuseaddr=1", "sock.bind:101:0.0.0.0:14677", "sock.opt:101:loop=0",
      "sock.opt:101:ttl=3", "sock.opt:101:if=172.16.5.5", "sock.opt:101:membership=234.2.2.7@172.16.5.5",
      "sock.send:101:234.2.2.7:14677:4096", "sock.close:101"}));
  // Each send is followed by its own line, before the socket closes.
  EXPECT_EQ(a.os.Traces(), (std::vector<std::string>{"Send Packet from address 192.168.1.10",
                                                      "Send Packet from address 172.16.5.5"}));
  const std::vector<std::string> events = a.os.Events();
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(events.size());
  ASSERT_LT(at("sock.close:100"), end);
  EXPECT_LT(at("trace:Send Packet from address 192.168.1.10"), at("sock.close:100"));
  ASSERT_EQ(a.os.sent.size(), 2u);
  EXPECT_EQ(a.os.sent[0].multicast_if, Ip("192.168.1.10"));
  EXPECT_EQ(a.os.sent[1].multicast_if, Ip("172.16.5.5"));
  // Sealed within one second: the same bytes on every adapter.
  EXPECT_EQ(a.os.sent[0].bytes, a.os.sent[1].bytes);
  EXPECT_STREQ(a.form->local_ipaddr, "172.16.5.5");
}

TEST(Requests, WithoutAnAddressOrAnAdapterListNothingIsSent) {
  DiscoveryAgent a;
  a.os.adapters = {MakeAdapter({{"0.0.0.0", "0.0.0.0"}}), MakeAdapter({{"0.0.0.0", "0.0.0.0"}})};
  EXPECT_TRUE(a.form->SendOnAllAdapters());
  EXPECT_STREQ(a.form->local_ipaddr, "0.0.0.0");
  a.os.script.Always("GetAdaptersInfo", 232);  // as for any failure of the list
  std::strcpy(a.form->local_ipaddr, "1.2.3.4");
  EXPECT_FALSE(a.form->SendOnAllAdapters());
  EXPECT_STREQ(a.form->local_ipaddr, "0.0.0.0");
  EXPECT_TRUE(a.os.sent.empty());
  EXPECT_TRUE(a.os.Events("sock.").empty());
  EXPECT_TRUE(a.os.Traces().empty());
}

TEST(Requests, MessagesOfDiscoveryAndRemoval) {
  struct Case {
    int32_t remove_req, remove_index;
    std::vector<uint8_t> head;
  } cases[] = {
      {0, 7, {'T', 'a', 'r', 'n', 'i', 'c', '_', 'U', 'S', 'B', '_', 'r', 'e', 'q',  // 0..13 text
              0}},                                                                   // 14 terminator
      {1, 0, {'T', 'a', 'r', 'n', 'i', 'c', '_', 'U', 'S', 'B', '_',                 // 0..10
              'r', 'e', 'm', 'o', 'v', 'e', '_', 'r', 'e', 'q',                      // 11..20 text, no terminator
              0x00}},                                                                // 21 slot 0
      {1, 25, {'T', 'a', 'r', 'n', 'i', 'c', '_', 'U', 'S', 'B', '_',
               'r', 'e', 'm', 'o', 'v', 'e', '_', 'r', 'e', 'q',
               0x19}},  // 21 slot 25
      {1, 0x1FF, {'T', 'a', 'r', 'n', 'i', 'c', '_', 'U', 'S', 'B', '_',
                  'r', 'e', 'm', 'o', 'v', 'e', '_', 'r', 'e', 'q',
                  0xFF}},  // 21 only the low byte of the index travels
  };
  for (const Case& c : cases) {
    DiscoveryAgent a;
    a.form->remove_req = c.remove_req;
    a.form->remove_index = c.remove_index;
    a.form->SendOnAllAdapters();
    ASSERT_EQ(a.os.sent.size(), 1u);
    ExpectMessage(a.os.sent[0].bytes, c.head);
    EXPECT_EQ(a.form->remove_req, c.remove_req);  // left for the caller to clear
  }
}

TEST(Requests, EachFailingSocketStep) {
  const std::string from = "Send Packet from address 192.168.1.10";
  struct Case {
    std::string op;
    std::vector<std::string> traces;
    bool sent;
    bool closed;
  } cases[] = {
      {"socket", {"Create socket failed"}, false, false},
      {"setsockopt:reuseaddr", {"(SendPacket) Fail to SetSockopt SO_REUSEADDR", from}, true, true},
      {"bind", {"Bind socket failed"}, false, true},
      {"setsockopt:loop", {"(SendPacket) set IP_MULTICAST_LOOP failed.", from}, true, true},
      {"setsockopt:ttl", {"(SendPacket) set IP_MULTICAST_TTL failed.", from}, true, true},
      {"setsockopt:if", {"(SendPacket) Fail to SetSockopt IP_MULTICAST_IF when Plumet."}, false, true},
      {"setsockopt:membership", {"(SendPacket) Fail to SetSockopt IP_ADD_MEMBERSHIP"}, false, true},
      {"sendto", {"sendto failed (Encrypt)", from}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    DiscoveryAgent a;
    // Two adapters: a failure on the first does not stop the walk.
    a.os.adapters.push_back(MakeAdapter({{"10.0.0.2", "255.0.0.0"}}));
    a.os.script.Nth(c.op, 1, 10049);  // WSAEADDRNOTAVAIL
    a.form->SendOnAllAdapters();
    std::vector<std::string> traces = a.os.Traces();
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "Send Packet from address 10.0.0.2");
    traces.pop_back();
    EXPECT_EQ(traces, c.traces);
    const size_t expected_sends = (c.sent ? 1u : 0u) + 1u;
    EXPECT_EQ(a.os.sent.size(), expected_sends);
    // The second adapter's socket always closes; the first one's when it was made.
    EXPECT_EQ(a.os.Events("sock.close").size(), c.closed ? 2u : 1u);
    EXPECT_EQ(a.os.Events("sock.open").size(), c.closed ? 2u : 1u);
  }
}

// A cipher that fails leaves zeros, not a request: nothing is sent in that
// cycle, and the failure is traced instead of "Send Packet from address".
TEST(Requests, ACipherFailureSendsNothingInThatCycle) {
  DiscoveryAgent a;
  a.os.adapters = {MakeAdapter({{"192.168.1.10", "255.255.255.0"}}), MakeAdapter({{"172.16.5.5", "255.255.0.0"}})};
  SetBlockCipher([](bool encrypt, const uint8_t*, const uint8_t*, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    return !encrypt;
  });
  a.form->ReceiveAck();
  SetBlockCipher(nullptr);
  EXPECT_TRUE(a.os.sent.empty());
  EXPECT_TRUE(a.os.Events("sock.send").empty());
  EXPECT_EQ(a.os.Traces(), (std::vector<std::string>{"Encrypt failed, no request sent",
                                                      "Sel_Result=0 Socket TimeOut NoPacket=0"}));
  // Every socket of the cycle is closed all the same, but the one kept for the hints.
  ASSERT_NE(a.form->group_socket, platform::kInvalidSocket);
  EXPECT_EQ(a.os.Events("sock.open").size(), a.os.Events("sock.close").size() + 1);
  a.form->ReceiveAck();
  EXPECT_EQ(a.os.sent.size(), 2u);
}
