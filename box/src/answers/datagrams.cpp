// The agents' datagrams on each interface: the original protocol's requests
// (one multicast reply per gap, whoever asks), the paired protocol's handed to
// the pairing desk, and the budgets that keep a flood from costing the box.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "daemon.h"
#include "daemon_parts.h"
#include "protocol/ipv4.h"
#include "protocol/packet_cipher.h"
#include "protocol/wire.h"

namespace router {

namespace {

constexpr uint64_t kSummaryMs = 10000;

}  // namespace

void Daemon::OnDatagrams(Interface& iface) {
  const size_t index = static_cast<size_t>(&iface - interfaces_.data());
  // A bounded batch, so that one interface's flood does not starve the rest.
  for (int batch = 0; batch < 256; ++batch) {
    uint8_t buf[kDatagramSize + 1];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(iface.sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: all read
    }
    if (n <= 0) continue;
    const in_pktinfo* info = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
    // Sent to the group and come in on this interface, or no request at all.
    if (!info || info->ipi_ifindex != iface.index || ntohl(info->ipi_addr.s_addr) != discovery::kGroupAddress)
      continue;
    // The paired protocol's datagrams are told apart by their size.
    if (n != static_cast<ssize_t>(kDatagramSize)) {
      Paired(index, buf, static_cast<size_t>(n), from);
      continue;
    }
    if (!config_.legacy_protocol) continue;
    std::memcpy(cipher_buf, buf, kDatagramSize);
    DecryptPacket();
    uint8_t slot = 0;
    const discovery::MessageKind kind = discovery::Classify(plain_buf, &slot);
    if (kind != discovery::MessageKind::Discovery && kind != discovery::MessageKind::Removal) continue;
    Request(index, ntohl(from.sin_addr.s_addr), kind == discovery::MessageKind::Removal, slot);
  }
}

void Daemon::Request(size_t index, uint32_t sender, bool removal, int slot) {
  Interface& iface = interfaces_[index];
  const uint64_t now = host_.NowMs();
  if (!budget_.Allow(sender, now)) {
    ++held_back_;
    if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  const std::string who = platform::FormatIPv4(sender);
  if (known_senders_.size() < 1024 && !known_senders_.count(sender) && log_budget_.Allow(now)) {
    known_senders_.insert(sender);
    Log("first request from " + who + " on " + iface.address);
  }
  if (removal) {
    // Each removal looks through every process of the box: a flood of them,
    // from however many senders, gets a few a second.
    if (removal_budget_.Allow(now)) {
      if (slot < kSlotCount) Removal(slot, who);
      else if (log_budget_.Allow(now)) Log("removal of slot " + std::to_string(slot) + " asked by " + who + ": no such slot");
    }
  }
  if (log_budget_.Dropped() + removal_budget_.Dropped() > 0 && !summary_due_) summary_due_ = now + kSummaryMs;
  iface.wanted = true;
  SendDue(iface, now);
}

void Daemon::SendDue(Interface& iface, uint64_t now) {
  if (!iface.wanted || (iface.ever_sent && now < iface.sent_ms + kReplyGapMs)) return;
  const size_t index = static_cast<size_t>(&iface - interfaces_.data());
  uint8_t message[kMessageSize];
  discovery::BuildReply(message, Record(index));
  std::memcpy(plain_buf, message, kMessageSize);
  iface.sent_ms = now;
  iface.ever_sent = true;
  if (!EncryptPacket()) {
    iface.wanted = false;
    Log("cannot seal a reply");
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kPort);
  group.sin_addr.s_addr = htonl(discovery::kGroupAddress);
  if (const int err = host_.Send(iface.sock, cipher_buf, kDatagramSize, group); err != 0) {
    // No buffer for it now (ENOBUFS, EAGAIN): the same reply is tried again
    // after the gap; anything else is not going to get better.
    iface.wanted = err == ENOBUFS || err == EAGAIN;
    if (log_budget_.Allow(now)) Log("reply on " + iface.address + " not sent: " + std::strerror(err));
    else if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  iface.wanted = false;
}

void Daemon::Summarize(uint64_t now) {
  if (!summary_due_ || now < summary_due_) return;
  summary_due_ = 0;
  const uint64_t held = std::exchange(held_back_, 0), lines = log_budget_.TakeDropped(),
                 removals = removal_budget_.TakeDropped();
  if (held + lines + removals == 0) return;
  Log("in the last " + std::to_string(kSummaryMs / 1000) + " s: " + std::to_string(held) +
      " requests over their sender's reply budget, " + std::to_string(removals) + " removals and " +
      std::to_string(lines) + " log lines dropped for too many requests");
}

std::string Daemon::StartPairing() { return desk_.Start(); }

std::string Daemon::NewPairingCode(const std::string& label) { return desk_.NewCode(label); }

void Daemon::Paired(size_t index, const uint8_t* data, size_t size, const sockaddr_in& from) {
  const uint32_t sender = ntohl(from.sin_addr.s_addr);
  const uint64_t now = host_.NowMs();
  if (!budget_.Allow(sender, now)) {
    ++held_back_;
    if (!summary_due_) summary_due_ = now + kSummaryMs;
    return;
  }
  const std::string who = platform::FormatIPv4(sender);
  desk_.OnDatagram(
      data, size, sender, Record(index),
      [&](int slot) {
        if (removal_budget_.Allow(now)) Removal(slot, who);
      },
      // Perhaps later, when a PC's account has been made: straight back to
      // the asking socket, sealed for that PC alone.
      [this, index, from, who](const std::vector<uint8_t>& answer) {
        if (const int err = host_.Send(interfaces_[index].sock, answer.data(), answer.size(), from); err != 0) {
          const uint64_t at = host_.NowMs();
          if (log_budget_.Allow(at)) Log("paired reply to " + who + " not sent: " + std::strerror(err));
          else if (!summary_due_) summary_due_ = at + kSummaryMs;
        }
      });
}

}  // namespace router
