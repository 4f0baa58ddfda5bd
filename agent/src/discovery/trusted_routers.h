// The routers the user trusts with the family's drives. The original protocol
// carries no proof of who sends a reply, so a router is known by what the PC
// can see of it: its address, the subnet it was heard on and its hardware
// address. On a PC that never paired, the first router ever heard is trusted;
// any other only once the user says so. A box that proves itself some other way stands beside this
// list, not in it: Judge is the one question the agent asks.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "discovery/home_network.h"

namespace trust {

enum class Verdict {
  Trusted,     // a router on the list (or the first one ever heard, where that rule holds)
  Stranger,    // another address, subnet or MAC: its reply changes nothing
  MacUnknown,  // its MAC cannot be had yet: nothing is decided, nothing is sent to it
};

class TrustedRouters {
 public:
  bool Empty() const { return routers_.empty(); }
  // The same address, subnet and MAC; a record without a MAC matches nothing.
  bool Contains(const home::HomeNetwork& router) const;
  // False when it is on the list already or has no MAC.
  bool Add(const home::HomeNetwork& router);
  // Forgets it; false when it was not on the list.
  bool Remove(const home::HomeNetwork& router);
  // What a router heard as `heard` (its MAC empty while unknown) is.
  // firstRouter: an empty list trusts the router heard first.
  Verdict Judge(const home::HomeNetwork& heard, bool firstRouter) const;
  const std::vector<home::HomeNetwork>& All() const { return routers_; }

  // As the registry keeps them: each as home::ToText, joined by '|'; the
  // pieces Parse could not read are written back as they were.
  std::string ToText() const;
  // Every entry that is a router with a MAC is taken; the rest is kept aside,
  // unread, and makes the list Damaged.
  static TrustedRouters Parse(const std::string& text);
  bool Damaged() const { return !unread_.empty(); }

 private:
  std::vector<home::HomeNetwork> routers_;
  std::vector<std::string> unread_;
};

}  // namespace trust
