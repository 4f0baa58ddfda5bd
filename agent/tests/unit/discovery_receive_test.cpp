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

// The seven lines a taken record is traced as, in this order, after the "Send Packet" line. The
// password line is always eight asterisks, whatever the password's length, so a test can compare
// whole lines without knowing the password.
std::vector<std::string> RecordLines(const std::string& address, const std::string& share0, const std::string& share1,
                                     const std::string& name, const std::string& user, const std::string& flags) {
  return {"router_ipaddr=" + address, "MainForm->usb_device[0]=" + share0, "MainForm->usb_device[1]=" + share1,
          "router_name=" + name, "username=" + user, "password=********", "savely_removed=" + flags};
}

// Prefix of the line that a window with no datagram leaves. The number after it is no_packet as it
// stood before this cycle added one, which is how the wrap test below reads it.
const std::string kTimeout = "Sel_Result=0 Socket TimeOut NoPacket=";

}  // namespace

TEST(ReceiveCycle, ListensThenSendsThenWaitsOnceAndTakesAReply) {
  DiscoveryAgent a;
  a.AnswerWith(GoodReply().Sealed());
  a.form->ReceiveAck();
  // The cycle's own start of the socket layer, and the one the kept socket holds.
  EXPECT_EQ(a.os.Events("wsa.startup").size(), 2u);
  EXPECT_EQ(a.os.Events("wsa.cleanup").size(), 1u);
  const auto events = a.os.Events("sock.");
  const std::vector<std::string> listening = {
      "sock.open:100", "sock.opt:100:reuseaddr=1", "sock.bind:100:0.0.0.0:14677", "sock.opt:100:loop=0",
      "sock.opt:100:ttl=3", "sock.opt:100:if=0.0.0.0", "sock.opt:100:membership=234.2.2.7@0.0.0.0",
      "sock.nonblock:100", "sock.open:101"};
  ASSERT_GE(events.size(), listening.size());
  // Comparing the head and the tail with exact lists fixes the order of the steps, so a step that
  // is moved, added or dropped fails here.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + listening.size()), listening);
  // Joined on the adapter once the requests are out; kept open for the hints between polls.
  const std::vector<std::string> tail = {"sock.close:101", "sock.opt:100:membership=234.2.2.7@192.168.1.10",
                                         "sock.select:100:1000", "sock.recv:100", "sock.notify:100"};
  // The list ends with sock.notify rather than sock.close, so socket 100 outlives the cycle.
  EXPECT_EQ(std::vector<std::string>(events.end() - tail.size(), events.end()), tail);
  // The last event is the cycle's own cleanup, paired with one of the two startups.
  EXPECT_EQ(a.os.timeline.back().what, "wsa.cleanup");

  // One taken reply sets ack_received to 1, and the datagram resets no_packet to 0.
  EXPECT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(a.form->no_packet, 0);
  EXPECT_EQ(FieldText(a.form->router_info.router_ipaddr), "192.168.1.1");
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  EXPECT_EQ(FieldText(a.form->router_info.password), "s3cret!");
  EXPECT_EQ(a.form->usb_device[0], "USB_A");
  EXPECT_EQ(a.form->usb_device[25], "Last");
  // Slots the reply does not list come out empty.
  EXPECT_EQ(a.form->usb_device[2], "");
  auto traces = a.os.Traces();
  // Eight lines: one "Send Packet" line naming the adapter address the request went from, then the
  // seven record lines.
  ASSERT_EQ(traces.size(), 8u);
  EXPECT_EQ(traces[0], "Send Packet from address 192.168.1.10");
  EXPECT_EQ(std::vector<std::string>(traces.begin() + 1, traces.end()),
            RecordLines("192.168.1.1", "USB_A", "Photos", "HomeRouter", "guest", "10101010101010101010101010"));
  // The record is taken, then 100 ms pass before the lines go out.
  EXPECT_GE(a.os.TimeOf("trace:router_ipaddr=") - a.os.TimeOf("sock.recv:100"), 100);
  // Every event is searched for the password, not only the traces, so no logged step may carry it.
  for (const auto& e : a.os.timeline) EXPECT_EQ(e.what.find("s3cret"), std::string::npos) << e.what;
}

// A silent window adds one to no_packet and traces the count from before the increment. 59999 goes
// back to 0 rather than on to 60000. Traced: 0 (then 1), 59999 (then wraps), 0 (then 1).
TEST(ReceiveCycle, TimeoutCountsAndWrapsAt60000) {
  DiscoveryAgent a;
  // Five bytes are copied, "kept" and its terminator, so FieldText reads back exactly "kept". A
  // timeout must leave this name and slot 3 untouched.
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
  // With the inbox empty, the wait runs out and recv is never called.
  EXPECT_EQ(a.os.Events("sock.recv").size(), 0u);
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "kept");
  EXPECT_EQ(a.form->usb_device[3], "kept");
  // Only 60000 wraps: a count of 83 silent hours goes on past rounder figures.
  a.form->no_packet = 5999;
  a.form->ReceiveAck();
  EXPECT_EQ(a.form->no_packet, 6000);
  // The whole second is waited even when no request could go out.
  a.os.script.Always("GetAdaptersInfo", sv::kErrorBufferOverflow);
  const uint64_t before = a.os.elapsed_ms;
  a.form->ReceiveAck();
  // The window is measured on the fake clock, so 1000 is an exact value, not a bound.
  EXPECT_EQ(a.os.elapsed_ms - before, 1000u);
}

TEST(ReceiveCycle, DatagramsThatAreNotRepliesTakeNothing) {
  // A request as another agent sends it: a zeroed kMessageSize buffer starting with the 14-byte
  // request prefix, sealed by test::Seal. It is a well-formed datagram but not a reply.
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
  } cases[] = {
      {"another agent's request", test::Seal(request)},
      {"a reply under another key", under_other_key},
      {"a short datagram", std::vector<uint8_t>(reply.begin(), reply.begin() + 100)},
      {"an empty datagram", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    // A nonzero start shows the reset to 0 even when nothing is taken.
    a.form->no_packet = 17;
    a.form->usb_device[0] = "before";
    a.os.inbox.push_back({Ip("192.168.1.1"), c.bytes});
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, 0);
    EXPECT_EQ(a.form->no_packet, 0);
    EXPECT_EQ(a.form->usb_device[0], "before");
    // Exactly one read per case, even for the empty datagram.
    EXPECT_EQ(a.os.Events("sock.recv").size(), 1u);
    // Nothing else came: the window runs out quietly, without a timeout line.
    EXPECT_EQ(a.os.Traces(), std::vector<std::string>{"Send Packet from address 192.168.1.10"});
    // Two waits: one that the datagram ends, and one more that runs out the rest of the window.
    EXPECT_EQ(a.os.Events("sock.select").size(), 2u);
  }
}

// Junk on the group, other agents' requests and forged replies come before the
// router's reply within the same second: the first trusted reply is taken.
TEST(ReceiveCycle, TheFirstTrustedReplyOfTheWindowIsTaken) {
  // The datagrams below are sealed before any agent sets the test's key.
  const AgentSettings saved = Settings();
  // kTestKey is set here so the datagrams below are sealed under the key each DiscoveryAgent will
  // use.
  Settings().packet_key = test::kTestKey;
  // As large as the receive buffer, which cuts at 4096 bytes in the oversize test below, and not a
  // sealed reply.
  const std::vector<uint8_t> junk(4096, 0x5A);
  uint8_t request[kMessageSize] = {};
  std::memcpy(request, "Tarnic_USB_req", 14);
  const auto good = GoodReply().Sealed();
  // A copy of the good reply naming 10.9.9.9. It is sent from that same address, so only the
  // subnet rule rejects it.
  const auto forged = ReplyMessage(GoodReply()).Address("10.9.9.9").Sealed();
  struct Arrival {
    // 0 means the datagram is pushed before the cycle and is already waiting when the wait begins;
    // any other value schedules it on the fake clock.
    uint64_t after_ms;  // from the start of the wait
    std::vector<uint8_t> bytes;
    std::string from = "192.168.1.1";
  };
  struct Case {
    std::string what;
    std::vector<Arrival> arrivals;
    bool taken;
    // Expected recv calls: every datagram up to and including the taken one, and none after it. In
    // the 80 ms case the junk at 480 ms is never read, giving 6. A reply at 1001 ms falls outside
    // the window, leaving 2 reads.
    size_t reads;
    // The text after "Reply rejected: " for each refused reply, in arrival order.
    std::vector<std::string> rejected;
  } cases[] = {
      {"junk, a request, then the reply", {{0, junk}, {0, test::Seal(request)}, {0, good}}, true, 3, {}},
      {"a forged reply first", {{0, forged, "10.9.9.9"}, {0, good}}, true, 2,
       {"router address 10.9.9.9 is not on a local subnet"}},
      {"a reply sent by another host first", {{0, good, "192.168.1.7"}, {0, good}}, true, 2,
       {"sent by 192.168.1.7, not by router address 192.168.1.1"}},
      {"junk every 80 ms, the reply after 400 ms",
       {{0, junk}, {80, junk}, {160, junk}, {240, junk}, {320, junk}, {400, good}, {480, junk}}, true, 6, {}},
      {"the reply after the second", {{0, junk}, {500, junk}, {1001, good}}, false, 2, {}},
      {"more than 32 datagrams before the reply", {}, false, 32, {}},
  };
  // The sixth case is filled here: 40 junk datagrams, then the reply. Reading stops after 32
  // datagrams in one window, so the reply is never reached and nothing is taken.
  for (int i = 0; i < 40; ++i) cases[5].arrivals.push_back({0, junk});
  cases[5].arrivals.push_back({0, good});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    a.form->no_packet = 3;
    // The requests go out just before the wait, which starts at this time.
    const uint64_t start = a.os.elapsed_ms;
    for (const Arrival& arrival : c.arrivals) {
      // arrival is captured by value because the scheduled push runs after this loop iteration has
      // ended.
      auto push = [&a, arrival] { a.os.inbox.push_back({Ip(arrival.from), arrival.bytes}); };
      if (arrival.after_ms == 0)
        push();
      else
        a.os.At(start + arrival.after_ms, push);
    }
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, c.taken ? 1 : 0);
    // no_packet goes from 3 to 0 in every case, taken or not, because datagrams came.
    EXPECT_EQ(a.form->no_packet, 0);
    EXPECT_EQ(a.os.Events("sock.recv").size(), c.reads);
    std::vector<std::string> rejected;
    for (const std::string& t : a.os.Traces())
      if (t.rfind("Reply rejected: ", 0) == 0) rejected.push_back(t.substr(16));
    EXPECT_EQ(rejected, c.rejected);
    // No case traces a timeout line, not even those that take nothing.
    EXPECT_TRUE(a.os.Events("trace:Sel_Result").empty());
    // The window is the cycle's one second, however many datagrams came.
    EXPECT_LE(a.os.elapsed_ms - start, c.taken ? 1100u : 1000u);
    EXPECT_EQ(a.os.timeline.back().what, "wsa.cleanup");
  }
  Settings() = saved;
}

TEST(ReceiveCycle, AFailedReadEndsTheWindow) {
  DiscoveryAgent a;
  a.os.inbox.push_back({Ip("192.168.1.1"), GoodReply().Sealed()});
  a.os.script.Always("recvfrom", 10054);  // WSAECONNRESET
  a.form->ReceiveAck();
  // The read error ends the window at once: one recv, no second attempt at the waiting reply, no
  // timeout line and nothing taken.
  EXPECT_EQ(a.form->ack_received, 0);
  EXPECT_EQ(a.form->no_packet, 0);
  EXPECT_EQ(a.os.Events("sock.recv").size(), 1u);
  EXPECT_EQ(a.os.Traces(), std::vector<std::string>{"Send Packet from address 192.168.1.10"});
}

TEST(ReceiveCycle, AnOversizeDatagramKeepsItsFirst4096BytesAndItsSender) {
  DiscoveryAgent a;
  std::vector<uint8_t> datagram = GoodReply().Sealed();
  datagram.resize(5000, 0xEE);
  a.os.inbox.push_back({Ip("192.168.1.1"), datagram});
  a.form->ReceiveAck();
  // After the cut, the first 4096 bytes still hold the whole sealed reply, so it is taken. The
  // sender check still passes, so the sender address survives the cut.
  EXPECT_EQ(a.os.Events("sock.recv-cut"), std::vector<std::string>{"sock.recv-cut:5000>4096"});
  EXPECT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(a.form->usb_device[0], "USB_A");
}

TEST(ReceiveCycle, OnlyTheFirstOfTwoRepliesIsRead) {
  DiscoveryAgent a;
  a.os.inbox.push_back({Ip("192.168.1.1"), GoodReply().Sealed()});
  a.os.inbox.push_back({Ip("192.168.1.1"), ReplyMessage(GoodReply()).Name("Second").Sealed()});
  a.form->ReceiveAck();
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  // Once the first reply is taken the cycle stops reading, so the renamed second reply, already
  // waiting, is never read.
  EXPECT_EQ(a.os.Events("sock.recv").size(), 1u);
}

// The one-reply rule holds within a cycle, not for the agent's life: a router
// that renames itself or lists another stick is heard on the next poll.
TEST(ReceiveCycle, EachCycleTakesTheReplyItHears) {
  DiscoveryAgent a;
  a.AnswerWith(GoodReply().Sealed());
  a.form->ReceiveAck();
  ASSERT_EQ(FieldText(a.form->router_info.router_name), "HomeRouter");
  // AnswerWith replaces on_send, so the second cycle's request is answered with the renamed reply.
  a.AnswerWith(ReplyMessage(GoodReply()).Name("Renamed").Share(0, "USB_B").Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(a.form->ack_received, 1);
  EXPECT_EQ(FieldText(a.form->router_info.router_name), "Renamed");
  EXPECT_EQ(a.form->usb_device[0], "USB_B");
  // The record lines are traced again for the second reply and end with the flags line.
  EXPECT_EQ(a.os.Traces().back(), "savely_removed=10101010101010101010101010");
}

// Each text is exactly as wide as its field: 129 for the name; 33 for user, password and shares;
// 27 for flags. FieldText and the trace must stop at the field's end and give back exactly that
// many characters.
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
  // Only address and name are set, so the reply lists no share at all. Every slot, preset to
  // "old", must come out empty.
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
  // Each box is recorded and answered with OK, as a user closing it would.
  a.os.on_message_box = [&](const std::string& text, const std::string& caption, uint32_t flags) {
    boxes.emplace_back(text, caption, flags);
    return sv::kIdOk;
  };
  a.os.script.Always("WSAStartup", 10091);  // WSASYSNOTREADY
  // The cycle stops before any socket step: one topmost warning box, the application terminated,
  // no socket events, and no cleanup because the layer never started.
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
  // A failure in socket, reuseaddr or bind ends the cycle before any request, closing the socket
  // if one was opened. A failure in any later step is passed over: the request still goes out,
  // socket 100 is kept as group_socket and the window is waited.
  struct Case {
    std::string op;
    std::vector<std::string> traces;  // before the cycle's own lines
    bool requests;                    // the requests went out
    bool closed;                      // the listening socket was closed, not kept
    bool waited;
  } cases[] = {
      {"socket", {"create receiving multicast socket failed"}, false, false, false},
      {"setsockopt:reuseaddr", {"Failed to SetSockopt SO_REUSEADDR when Plumet!!\n"}, false, true, false},
      {"bind", {"MultiCastcast bind failed!! \n"}, false, true, false},
      {"setsockopt:loop", {}, true, false, true},
      {"setsockopt:ttl", {}, true, false, true},
      {"setsockopt:if", {}, true, false, true},
      {"setsockopt:membership", {}, true, false, true},
      {"ioctlsocket", {}, true, false, true},
      {"select", {}, true, false, true},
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
    EXPECT_EQ(a.form->group_socket, c.requests ? 100 : platform::kInvalidSocket);
    EXPECT_EQ(a.os.Events("sock.select").size(), c.waited ? 1u : 0u);
    EXPECT_EQ(a.os.timeline.back().what, "wsa.cleanup");
    // A timeout raises no_packet from 5 to 6; a failed wait leaves it at 5.
    EXPECT_EQ(a.form->no_packet, (c.waited && c.op != "select") ? 6 : 5);
  }
}

// Replies that open with the right prefix but cannot be trusted: nothing is
// taken and one line says why.
TEST(ReceiveCycle, AcceptanceOfReplies) {
  // forge edits a copy of GoodReply; from is the sender address the fake reports.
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
    // A datagram came in every case, so no_packet ends at 0 whether the reply was taken or not.
    EXPECT_EQ(a.form->no_packet, 0);
    auto traces = a.os.Traces();
    if (c.rejection.empty()) {
      EXPECT_EQ(a.form->ack_received, 1);
      EXPECT_EQ(traces.size(), 8u);
    } else {
      EXPECT_EQ(a.form->ack_received, 0);
      // A rejected reply leaves slot 0 and the router name empty, as the fixture left them.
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
  // "a\x7f" "b" is two literals so the escape stops at 7f; written as one literal, \x7fb would be
  // read as a single escape. The list covers dot names, slashes, colon, wildcards, quote, angle
  // brackets, pipe and control bytes.
  const std::string bad[] = {".", "..", "..\\x", "a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b",
                             "a|b", "a\tb", "a\x1f", "a\x7f" "b"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    DiscoveryAgent a;
    a.AnswerWith(ReplyMessage(GoodReply()).Share(7, name).Sealed());
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, 0);
    auto traces = a.os.Traces();
    // The only lines are the Send Packet line and one rejection naming slot 7.
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].rfind("Reply rejected: share name \"", 0), 0u) << traces[1];
    EXPECT_NE(traces[1].find("\" in slot 7 is not a plain share name"), std::string::npos) << traces[1];
  }
  // Every slot is checked, the last one too.
  DiscoveryAgent a;
  // Slot 25, the last one GoodReply fills, is refused too.
  a.AnswerWith(ReplyMessage(GoodReply()).Share(25, "..").Sealed());
  a.form->ReceiveAck();
  EXPECT_EQ(a.form->ack_received, 0);
  EXPECT_EQ(a.os.Traces().back(), "Reply rejected: share name \"..\" in slot 25 is not a plain share name");
}

TEST(ReceiveCycle, TheRouterMustBeOnASubnetOfThisCyclesAdapters) {
  struct Case {
    std::string what;
    std::vector<platform::Adapter> adapters;
    uint32_t list_error;
    bool taken;
  } cases[] = {
      {"on the second address of an adapter",
       {MakeAdapter({{"10.0.0.5", "255.0.0.0"}, {"192.168.1.20", "255.255.255.0"}})}, 0, true},
      {"on the second adapter",
       {MakeAdapter({{"10.0.0.5", "255.0.0.0"}}), MakeAdapter({{"192.168.0.9", "255.255.254.0"}})}, 0, true},
      {"a narrower subnet leaves it out", {MakeAdapter({{"192.168.1.10", "255.255.255.252"}})}, 0, false},
      {"a /8 is a LAN", {MakeAdapter({{"192.0.0.9", "255.0.0.0"}})}, 0, true},
      {"a /31 has two hosts", {MakeAdapter({{"192.168.1.0", "255.255.255.254"}})}, 0, true},
      {"a mask shorter than /8", {MakeAdapter({{"192.168.1.10", "254.0.0.0"}})}, 0, false},
      {"half the internet", {MakeAdapter({{"192.168.1.10", "128.0.0.0"}})}, 0, false},
      {"a mask that is not contiguous", {MakeAdapter({{"192.168.1.10", "255.255.0.255"}})}, 0, false},
      {"an unreadable mask", {MakeAdapter({{"192.168.1.10", "255.255.255"}})}, 0, false},
      {"an adapter without an address names no subnet", {MakeAdapter({{"0.0.0.0", "0.0.0.0"}})}, 0, false},
      {"no adapter list: no subnet", {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    a.os.adapters = c.adapters;
    if (c.list_error) a.os.script.Always("GetAdaptersInfo", c.list_error);
    // The reply is put straight into the inbox, so it arrives whether or not a request goes out.
    a.os.inbox.push_back({Ip("192.168.1.1"), GoodReply().Sealed()});
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, c.taken ? 1 : 0);
    if (!c.taken)
      EXPECT_EQ(a.os.Traces().back(), "Reply rejected: router address 192.168.1.1 is not on a local subnet");
  }
}

// The router is another host of the subnet: not the PC itself, and not the
// subnet's network or broadcast address.
TEST(ReceiveCycle, TheRouterIsAnotherHostOfTheSubnet) {
  struct Case {
    std::string what;
    std::vector<platform::Adapter> adapters;
    std::string router;
    std::string rejection;  // empty: taken
  } cases[] = {
      {"the PC's own address", {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})}, "192.168.1.10",
       "router address 192.168.1.10 is an address of this PC"},
      {"the PC's address on another adapter",
       {MakeAdapter({{"192.168.1.10", "255.255.255.0"}}), MakeAdapter({{"192.168.1.20", "255.255.255.0"}})},
       "192.168.1.20", "router address 192.168.1.20 is an address of this PC"},
      {"the network address", {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})}, "192.168.1.0",
       "router address 192.168.1.0 is not on a local subnet"},
      {"the broadcast address", {MakeAdapter({{"192.168.1.10", "255.255.255.0"}})}, "192.168.1.255",
       "router address 192.168.1.255 is not on a local subnet"},
      {"the broadcast address of a /30", {MakeAdapter({{"192.168.1.5", "255.255.255.252"}})}, "192.168.1.7",
       "router address 192.168.1.7 is not on a local subnet"},
      {"a host of a /30", {MakeAdapter({{"192.168.1.5", "255.255.255.252"}})}, "192.168.1.6", ""},
      {"the other address of a /31", {MakeAdapter({{"192.168.1.6", "255.255.255.254"}})}, "192.168.1.7", ""},
      {"a /32 has no other host", {MakeAdapter({{"192.168.1.6", "255.255.255.255"}})}, "192.168.1.7",
       "router address 192.168.1.7 is not on a local subnet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAgent a;
    a.os.adapters = c.adapters;
    // The reply names the address it comes from, so only the subnet and own-address rules decide.
    a.os.inbox.push_back({Ip(c.router), ReplyMessage(GoodReply()).Address(c.router).Sealed()});
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, c.rejection.empty() ? 1 : 0);
    if (!c.rejection.empty()) EXPECT_EQ(a.os.Traces().back(), "Reply rejected: " + c.rejection);
  }
}

// The name is checked as the reconcile cycle will use it: after its trailing
// blanks are cut.
TEST(ReceiveCycle, ShareNamesAreCheckedAfterTheCut) {
  // Trailing blanks are cut before the check: ". " and "..  " become "." and "..", which are
  // refused, and "Photos   " becomes "Photos". Leading and inner blanks stay, and an all-blank
  // name is taken.
  struct Case {
    std::string listed;
    bool taken;
  } cases[] = {
      {". ", false}, {"..  ", false}, {".. ", false}, {std::string(32, '.').substr(0, 2) + std::string(30, ' ') + "x", false},
      {"Photos   ", true}, {"  lead", true}, {"a b", true}, {"   ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.listed + "\"");
    DiscoveryAgent a;
    a.AnswerWith(ReplyMessage(GoodReply()).Share(3, c.listed).Sealed());
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, c.taken ? 1 : 0);
    // The rejection quotes the name as listed, trailing blanks included.
    if (!c.taken)
      EXPECT_EQ(a.os.Traces().back(), "Reply rejected: share name \"" + c.listed.substr(0, 33) +
                                          "\" in slot 3 is not a plain share name");
  }
}

// Texts of a taken record reach the trace with their control bytes shown as
// '?': a router name cannot forge a line of its own or drive the viewer's
// terminal. The record keeps what came.
TEST(ReceiveCycle, ControlBytesOfATakenRecordNeverReachTheTrace) {
  ReplyMessage r = GoodReply();
  // The texts carry control bytes: newline, escape, carriage return, DEL, bell, and 0x01 in the
  // share name.
  r.Name("Evil\nReply rejected: forged\x1b[2J").User("u\r\x7f").Share(0, "A\x01").Flags("1\a0");
  {
    // A share name with a control byte is refused; the other texts are shown.
    DiscoveryAgent a;
    a.AnswerWith(r.Sealed());
    a.form->ReceiveAck();
    EXPECT_EQ(a.form->ack_received, 0);
    // The 0x01 byte shows as '?' in the rejection line too.
    EXPECT_EQ(a.os.Traces().back(), "Reply rejected: share name \"A?\" in slot 0 is not a plain share name");
  }

  DiscoveryAgent b;
  // Calling Share on r changes it in place. Only slot 0 is fixed; the other control bytes remain.
  b.AnswerWith(r.Share(0, "USB_A").Sealed());
  b.form->ReceiveAck();
  ASSERT_EQ(b.form->ack_received, 1);
  const auto traces = b.os.Traces();
  EXPECT_EQ(std::vector<std::string>(traces.end() - 7, traces.end()),
            RecordLines("192.168.1.1", "USB_A", "Photos", "Evil?Reply rejected: forged?[2J", "u??", "1?0"));
  // Every character of every trace line is checked, not only the record lines.
  for (const std::string& t : traces)
    for (char ch : t) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << t;
  // The stored name keeps its raw bytes; only the traced copy is masked.
  EXPECT_EQ(FieldText(b.form->router_info.router_name), "Evil\nReply rejected: forged\x1b[2J");
}

TEST(ReceiveCycle, TheSocketLayerBoxIsShownOnceWhileTimersWouldTick) {
  DiscoveryAgent a;
  a.os.script.Always("WSAStartup", 10091);  // WSASYSNOTREADY
  // The box stays open for 16 s of fake time, long enough for timers to tick meanwhile. No tick
  // may show a second box, and the run still ends with the quit seen.
  a.os.modal_ms = 16000;  // the user leaves the box open
  a.RunAndStop(30000);
  EXPECT_EQ(a.os.Events("msgbox:WSA Can't Start!").size(), 1u);
  EXPECT_TRUE(a.os.quit_seen);
}
