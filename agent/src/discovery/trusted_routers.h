// The routers the user trusts with the family's drives. The original protocol
// carries no proof of who sends a reply, so a router is known by what the PC
// can see of it: its address, the subnet it was heard on and its hardware
// address. The first router ever heard is trusted; any other only once the
// user says so. A box that proves itself some other way stands beside this
// list, not in it: Judge is the one question the agent asks.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "discovery/home_network.h"

namespace trust {

enum class Verdict {
  Trusted,     // a router on the list (or the first one ever heard, now on it)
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
  // What a router heard as `heard` (its MAC empty while unknown) is.
  Verdict Judge(const home::HomeNetwork& heard) const;
  const std::vector<home::HomeNetwork>& All() const { return routers_; }

  // As the registry keeps them: each as home::ToText, joined by '|'. Parse
  // refuses the whole text when any entry is no router with a MAC.
  std::string ToText() const;
  static std::optional<TrustedRouters> Parse(const std::string& text);

 private:
  std::vector<home::HomeNetwork> routers_;
};

}  // namespace trust
