// The receive cycle: its socket steps and their failures, the wait, the one
// datagram it reads, and which replies it trusts enough to take.
#include <gtest/gtest.h>

#include "platform/codes.h"
#include "unit/discovery_fixture.h"

using test::DiscoveryAgent;
using test::Ip;
using test::MakeAdapter;
using test::ReplyMessage;

namespace {

ReplyMessage GoodReply() {
  ReplyMessage r;
  r.Address("192.168.1.1").Name("HomeRouter").User("guest").Password("s3cret!").Share(0, "USB_A").Share(1, "Photos")
      .Share(25, "Last").Flags("10101010101010101010101010");
  return r;
}

std::vector<std::string> RecordLines(const std::string& address, const std::string& share0, const std::string& share1,
                                     const std::string& name, const std::string& user, const std::string& flags) {
  return {"router_ipaddr=" + address, "MainForm->usb_device[0]=" + share0, "MainForm->usb_device[1]=" + share1,
          "router_name=" + name, "username=" + user, "password=********", "savely_removed=" + flags};
}

const std::string kTimeout = "Sel_Result=0 Socket TimeOut NoPacket=";

}  // namespace

TEST(ReceiveCycle, ListensThenSendsThenWaitsOnceAndTakesAReply) {
  DiscoveryAgent a;
  a.AnswerWith(GoodReply().Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(a.os.Events("wsa.startup").size(), 1u);
  const auto events = a.os.Events("sock.");
  const std::vector<std::string> listening = {
      "sock.open:100", "sock.opt:100:reuseaddr=1", "sock.bind:100:0.0.0.0:14677", "sock.opt:100:loop=0",
      "sock.opt:100:ttl=3", "sock.opt:100:if=0.0.0.0", "sock.opt:100:membership=234.2.2.7@0.0.0.0",
      "sock.nonblock:100", "sock.open:101"};
  ASSERT_GE(events.size(), listening.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + listening.size()), listening);
  const std::vector<std::string> tail = {"sock.close:101", "sock.select:100:1000", "sock.recv:100", "sock.close:100"};
  EXPECT_EQ(std::vector<std::string>(events.end() - tail.size(), events.end()), tail);
  EXPECT_EQ(a.os.timeline.back().what, "wsa.cleanup");

  EXPECT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(a.form->no_packet, 0);
  EXPECT_EQ(FieldText(a.form->router_info.router_ipaddr), "192.168.1.1");
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  EXPECT_EQ(FieldText(a.form->router_info.password), "s3cret!");
  EXPECT_EQ(a.form->usb_device[0], "USB_A");
  EXPECT_EQ(a.form->usb_device[25], "Last");
  EXPECT_EQ(a.form->usb_device[2], "");
  auto traces = a.os.Traces();
  ASSERT_EQ(traces.size(), 8u);
  EXPECT_EQ(traces[0], "Send Packet from address 192.168.1.10");
  EXPECT_EQ(std::vector<std::string>(traces.begin() + 1, traces.end()),
            RecordLines("192.168.1.1", "USB_A", "Photos", "HomeRouter", "guest", "10101010101010101010101010"));
  // The record is taken, then 100 ms pass before the lines go out.
  EXPECT_GE(a.os.TimeOf("trace:router_ipaddr=") - a.os.TimeOf("sock.recv:100"), 100);
  for (const auto& e : a.os.timeline) EXPECT_EQ(e.what.find("s3cret"), std::string::npos) << e.what;
}

TEST(ReceiveCycle, TimeoutCountsAndWrapsAt60000) {
  DiscoveryAgent a;
  std::memcpy(a.form->router_info.router_name, "kept", 5);
  a.form->usb_device[3] = "kept";
  a.form->ReceiveAck();
  a.form->no_packet = 59999;
  a.form->ReceiveAck();
  a.form->ReceiveAck();
  std::vector<std::string> timeouts;
  for (const auto& t : a.os.Traces())
    if (t.rfind(kTimeout, 0) == 0) timeouts.push_back(t.substr(kTimeout.size()));
  EXPECT_EQ(timeouts, (std::vector<std::string>{"0", "59999", "0"}));
  EXPECT_EQ(a.form->no_packet, 1);
  EXPECT_EQ(a.os.Events("sock.recv").size(), 0u);
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "kept");
  EXPECT_EQ(a.form->usb_device[3], "kept");
  // The whole second is waited even when no request could go out.
  a.os.script.Always("GetAdaptersInfo", sv::kErrorBufferOverflow);
  const uint64_t before = a.os.elapsed_ms;
  a.form->ReceiveAck();
  EXPECT_EQ(a.os.elapsed_ms - before, 1000u);
}

TEST(ReceiveCycle, DatagramsThatAreNotRepliesTakeNothing) {
  uint8_t request[kMessageSize] = {};
  std::memcpy(request, "Tarnic_USB_req", 14);
  const auto reply = GoodReply().Sealed();
  std::vector<uint8_t> under_other_key;
  {
    const std::string key = Settings().packet_key;
    Settings().packet_key = "0123456789abcdef0123456789abcdef";
    under_other_key = GoodReply().Sealed();
    Settings().packet_key = key;
  }
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    bool recv_fails;
  } cases[] = {
      {"another agent's request", {}, false},
      {"a reply under another key", under_other_key, false},
      {"a short datagram", std::vector<uint8_t>(reply.begin(), reply.begin() + 100), false},
      {"an empty datagram", {}, false},
      {"a failed read", {}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    if (c.what == "another agent's request") c.bytes = test::Seal(request);
    if (c.what == "a reply under another key") EXPECT_EQ(c.bytes.size(), 4096u);
    a.form->no_packet = 17;
    a.form->usb_device[0] = "before";
    a.os.inbox.push_back({Ip("192.168.1.1"), c.bytes});
    a.os.inbox.push_back({Ip("192.168.1.1"), reply});  // never reached: one read per cycle
    if (c.recv_fails) a.os.script.Always("recvfrom", 10054);  // WSAECONNRESET
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, 0);
    EXPECT_EQ(a.form->no_packet, 0);
    EXPECT_EQ(a.form->usb_device[0], "before");
    EXPECT_EQ(a.os.Events("sock.recv").size(), 1u);
    EXPECT_EQ(a.os.Traces(), std::vector<std::string>{"Send Packet from address 192.168.1.10"});
  }
}

TEST(ReceiveCycle, OnlyTheFirstOfTwoRepliesIsRead) {
  DiscoveryAgent a;
  a.os.inbox.push_back({Ip("192.168.1.1"), GoodReply().Sealed()});
  a.os.inbox.push_back({Ip("192.168.1.1"), ReplyMessage(GoodReply()).Name("Second").Sealed()});
  a.form->ReceiveAck();
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  EXPECT_EQ(a.os.Events("sock.recv").size(), 1u);
}

// The one-reply rule holds within a cycle, not for the agent's life: a router
// that renames itself or lists another stick is heard on the next poll.
TEST(ReceiveCycle, EachCycleTakesTheReplyItHears) {
  DiscoveryAgent a;
  a.AnswerWith(GoodReply().Sealed());
  a.form->ReceiveAck();
  ASSERT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  a.AnswerWith(ReplyMessage(GoodReply()).Name("Renamed").Share(0, "USB_B").Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "Renamed");
  EXPECT_EQ(a.form->usb_device[0], "USB_B");
  EXPECT_EQ(a.os.Traces().back(), "savely_removed=10101010101010101010101010");
}

TEST(ReceiveCycle, TextsThatFillTheirFieldsEndAtTheFieldsEnd) {
  DiscoveryAgent a;
  ReplyMessage r = GoodReply();
  // A full-width address still has to be a valid one for the reply to be taken,
  // so it is checked apart below; the other texts fill their width here.
  r.Name(std::string(129, 'N')).User(std::string(33, 'U')).Password(std::string(33, 'P'))
      .Share(0, std::string(33, 'S')).Share(1, std::string(33, 'T')).Flags(std::string(27, '0'));
  a.AnswerWith(r.Sealed());
  a.form->ReceiveAck();
  ASSERT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(a.form->usb_device[0], std::string(33, 'S'));
  EXPECT_EQ(FieldText(a.form->router_info.router_name).size(), 129u);
  EXPECT_EQ(FieldText(a.form->router_info.username).size(), 33u);
  EXPECT_EQ(FieldText(a.form->router_info.password).size(), 33u);
  auto traces = a.os.Traces();
  EXPECT_EQ(std::vector<std::string>(traces.end() - 7, traces.end()),
            RecordLines("192.168.1.1", std::string(33, 'S'), std::string(33, 'T'), std::string(129, 'N'),
                        std::string(33, 'U'), std::string(27, '0')));
}

TEST(ReceiveCycle, AReplyWithNoShareEmptiesEverySlot) {
  DiscoveryAgent a;
  for (auto& d : a.form->usb_device) d = "old";
  a.form->remove_req = 1;  // a reply to a removal request is taken like any other
  a.form->remove_index = 4;
  ReplyMessage r;
  r.Address("192.168.1.1").Name("R");
  a.AnswerWith(r.Sealed());
  a.form->ReceiveAck();
  ASSERT_EQ(a.form->ack_received, 1);
  for (const auto& d : a.form->usb_device) EXPECT_EQ(d, "");
}

TEST(ReceiveCycle, SocketLayerThatCannotStartStopsTheAgent) {
  DiscoveryAgent a;
  std::vector<std::tuple<std::string, std::string, uint32_t>> boxes;
  a.os.on_message_box = [&](const std::string& text, const std::string& caption, uint32_t flags) {
    boxes.emplace_back(text, caption, flags);
    return sv::kIdOk;
  };
  a.os.script.Always("WSAStartup", 10091);  // WSASYSNOTREADY
  a.form->ReceiveAck();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(std::get<0>(boxes[0]), "WSA Can't Start!");
  EXPECT_EQ(std::get<1>(boxes[0]), "Tarnic Shelvar");
  EXPECT_EQ(std::get<2>(boxes[0]), sv::kMbIconWarning | sv::kMbTopmost);
  EXPECT_TRUE(a.app.Terminated());
  EXPECT_TRUE(a.os.Events("sock.").empty());
  EXPECT_TRUE(a.os.Events("wsa.cleanup").empty());
}

TEST(ReceiveCycle, EachFailingSocketStep) {
  struct Case {
    std::string op;
    std::vector<std::string> traces;  // before the cycle's own lines
    bool requests;                    // the requests went out
    bool closed;                      // the listening socket was closed
    bool waited;
  } cases[] = {
      {"socket", {"create receiving multicast socket failed"}, false, false, false},
      {"setsockopt:reuseaddr", {"Failed to SetSockopt SO_REUSEADDR when Plumet!!\n"}, false, true, false},
      {"bind", {"MultiCastcast bind failed!! \n"}, false, true, false},
      {"setsockopt:loop", {}, true, true, true},
      {"setsockopt:ttl", {}, true, true, true},
      {"setsockopt:if", {}, true, true, true},
      {"setsockopt:membership", {}, true, true, true},
      {"ioctlsocket", {}, true, true, true},
      {"select", {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    DiscoveryAgent a;
    a.form->no_packet = 5;
    a.os.script.Nth(c.op, 1, 10022);  // WSAEINVAL, on the listening socket's step only
    a.form->ReceiveAck();
    auto traces = a.os.Traces();
    std::vector<std::string> expected = c.traces;
    if (c.requests) expected.push_back("Send Packet from address 192.168.1.10");
    // A failed wait ends the cycle silently; a timeout is traced.
    if (c.waited && c.op != "select") expected.push_back(kTimeout + "5");
    EXPECT_EQ(traces, expected);
    EXPECT_EQ(a.os.sent.size(), c.requests ? 1u : 0u);
    EXPECT_EQ(a.os.Events("sock.close:100").size(), c.closed ? 1u : 0u);
    EXPECT_EQ(a.os.Events("sock.select").size(), c.waited ? 1u : 0u);
    EXPECT_EQ(a.os.timeline.back().what, "wsa.cleanup");
    EXPECT_EQ(a.form->no_packet, (c.waited && c.op != "select") ? 6 : 5);
  }
}

// Replies that open with the right prefix but cannot be trusted: nothing is
// taken and one line says why.
TEST(ReceiveCycle, AcceptanceOfReplies) {
  struct Case {
    std::string what;
    std::function<void(ReplyMessage&)> forge;
    std::string from;
    std::string rejection;  // empty: taken
  } cases[] = {
      {"a good reply", [](ReplyMessage&) {}, "192.168.1.1", ""},
      {"no address stands for the default", [](ReplyMessage& r) { r.Address(""); }, "192.168.1.1", ""},
      {"high-bit share names are code-page text", [](ReplyMessage& r) { r.Share(2, "\xB9\xE9\xBE\xF7 x"); },
       "192.168.1.1", ""},
      {"not a dotted quad", [](ReplyMessage& r) { r.Address("192.168.1.1x"); }, "192.168.1.1",
       "router address 192.168.1.1x is not a dotted IPv4 address"},
      {"a leading zero", [](ReplyMessage& r) { r.Address("192.168.1.01"); }, "192.168.1.1",
       "router address 192.168.1.01 is not a dotted IPv4 address"},
      {"a full-width address field", [](ReplyMessage& r) { r.Address("192.168.1.1\x01\x01\x01\x01\x01"); },
       "192.168.1.1", "router address 192.168.1.1????? is not a dotted IPv4 address"},
      {"this network", [](ReplyMessage& r) { r.Address("0.1.2.3"); }, "0.1.2.3",
       "router address 0.1.2.3 is not a unicast host address"},
      {"loopback", [](ReplyMessage& r) { r.Address("127.0.0.1"); }, "127.0.0.1",
       "router address 127.0.0.1 is not a unicast host address"},
      {"multicast", [](ReplyMessage& r) { r.Address("224.0.0.1"); }, "224.0.0.1",
       "router address 224.0.0.1 is not a unicast host address"},
      {"broadcast", [](ReplyMessage& r) { r.Address("255.255.255.255"); }, "255.255.255.255",
       "router address 255.255.255.255 is not a unicast host address"},
      {"off every subnet", [](ReplyMessage& r) { r.Address("10.9.9.9"); }, "10.9.9.9",
       "router address 10.9.9.9 is not on a local subnet"},
      {"sent by another host", [](ReplyMessage&) {}, "192.168.1.66",
       "sent by 192.168.1.66, not by router address 192.168.1.1"},
      {"the default router, sent by another host", [](ReplyMessage& r) { r.Address(""); }, "192.168.1.2",
       "sent by 192.168.1.2, not by router address 192.168.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    ReplyMessage r = GoodReply();
    c.forge(r);
    a.AnswerWith(r.Sealed(), Ip(c.from));
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->no_packet, 0);
    auto traces = a.os.Traces();
    if (c.rejection.empty()) {
      EXPECT_EQ(a.form->ack_received, 1);
      EXPECT_EQ(traces.size(), 8u);
    } else {
      EXPECT_EQ(a.form->ack_received, 0);
      EXPECT_EQ(a.form->usb_device[0], "");
      EXPECT_EQ(FieldText(a.form->router_info.router_name), "");
      EXPECT_EQ(traces, (std::vector<std::string>{"Send Packet from address 192.168.1.10",
                                                  "Reply rejected: " + c.rejection}));
    }
  }
  DiscoveryAgent a;
  a.AnswerWith(ReplyMessage(GoodReply()).Address("").Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(FieldText(a.form->router_info.router_ipaddr), "");  // the record keeps what came
}

TEST(ReceiveCycle, ShareNamesMustBePlain) {
  const std::string bad[] = {".", "..", "..\\x", "a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b",
                             "a|b", "a\tb", "a\x1f", "a\x7f" "b"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    DiscoveryAgent a;
    a.AnswerWith(ReplyMessage(GoodReply()).Share(7, name).Sealed());
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, 0);
    auto traces = a.os.Traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].rfind("Reply rejected: share name \"", 0), 0u) << traces[1];
    EXPECT_NE(traces[1].find("\" in slot 7 is not a plain share name"), std::string::npos) << traces[1];
  }
  // Every slot is checked, the last one too.
  DiscoveryAgent a;
  a.AnswerWith(ReplyMessage(GoodReply()).Share(25, "..").Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(a.form->ack_received, 0);
  EXPECT_EQ(a.os.Traces().back(), "Reply rejected: share name \"..\" in slot 25 is not a plain share name");
}

TEST(ReceiveCycle, TheRouterMustBeOnASubnetOfThisCyclesAdapters) {
  struct Case {
    std::string what;
    std::vector<platform::Adapter> adapters;
    uint32_t adapters_error;
    bool taken;
  } cases[] = {
      {"on the second address of an adapter",
       {MakeAdapter({{"10.0.0.5", "255.0.0.0"}, {"192.168.1.20", "255.255.255.0"}})}, 0, true},
      {"on the second adapter",
       {MakeAdapter({{"10.0.0.5", "255.0.0.0"}}), MakeAdapter({{"192.168.0.9", "255.255.254.0"}})}, 0, true},
      {"a narrower subnet leaves it out", {MakeAdapter({{"192.168.1.10", "255.255.255.252"}})}, 0, false},
      {"an adapter without an address names no subnet", {MakeAdapter({{"0.0.0.0", "0.0.0.0"}})}, 0, false},
      {"no adapter list: no subnet", {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    a.os.adapters = c.adapters;
    if (c.adapters_error) a.os.script.Always("GetAdaptersInfo", c.adapters_error);
    a.os.inbox.push_back({Ip("192.168.1.1"), GoodReply().Sealed()});
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, c.taken ? 1 : 0);
    if (!c.taken)
      EXPECT_EQ(a.os.Traces().back(), "Reply rejected: router address 192.168.1.1 is not on a local subnet");
  }
}
