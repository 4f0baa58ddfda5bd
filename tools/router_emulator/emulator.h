// The emulated router: its record, its control commands and the datagrams it
// answers with. Sockets live in main.cpp; this part only decides.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/router_info.h"

namespace emulator {

struct Record {
  std::string address;  // router_ipaddr as sent; may be empty
  std::string name, user, password;
  std::string shares[kSlotCount];
  char flags[kSlotCount];
  Record();
  // The record as it travels: each text cut at its field's width.
  RouterInfo ToWire() const;
};

class Router {
 public:
  Router(std::string key, Record record);

  // One line of the log (without its line feed).
  std::function<void(const std::string&)> log;
  // Sends one datagram to the group; the reason on failure, empty on success.
  std::function<std::string(const std::vector<uint8_t>&)> send;
  // A removal request for a slot, before anything is answered: a router
  // stops sharing a stick before it says it may be pulled out.
  std::function<void(int slot)> on_removal;

  // A datagram received from `from` (dotted text).
  void OnDatagram(const uint8_t* bytes, size_t size, const std::string& from);
  // One control command; false once "quit" has been given.
  bool OnCommand(const std::string& line);

  // The clock of delayed replies and junk, in milliseconds; set by main.
  std::function<uint64_t()> now_ms;
  // Sends what has fallen due (delayed replies, junk); returns the
  // milliseconds until the next send, or -1 when none is pending.
  int SendDue();

  bool silent() const { return silent_; }
  const Record& record() const { return record_; }

 private:
  std::vector<uint8_t> SealReply(const RouterInfo& info, const std::string& key) const;
  std::vector<uint8_t> SealMessage(const uint8_t* message, const std::string& key) const;
  std::string SendReply(const std::vector<uint8_t>& datagram);
  std::string Command(const std::string& line, bool& quit);

  std::string key_;
  Record record_;
  bool silent_ = false;
  uint64_t delay_ms_ = 0;                                  // replies wait this long after a request
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> delayed_;  // due time, datagram
  uint64_t junk_every_ms_ = 0;                             // 0: no junk
  uint64_t next_junk_ = 0;
  uint32_t junk_seed_ = 1;
};

}  // namespace emulator
