/*
 * Keeps a list of at most sixteen routers the user trusts, each matched by whole-record equality,
 * and turns it to and from the '|'-joined text the registry holds. Parse sends each readable piece
 * that has a MAC through Add and keeps the other pieces, word for word, in unread_. ToText writes
 * those pieces back after the routers, so saving a Damaged list loses none of them. Judge is the
 * only place where an empty list can trust a router.
 */
#include "discovery/trusted_routers.h"

#include <algorithm>

namespace trust {

// The list has room for a home, an office and a few more; a text that grew
// past this is no list the agent wrote.
constexpr size_t kMostRouters = 16;

bool TrustedRouters::Contains(const home::HomeNetwork& router) const {
  if (router.mac.empty()) return false;
  return std::find(routers_.begin(), routers_.end(), router) != routers_.end();
}

bool TrustedRouters::Add(const home::HomeNetwork& router) {
  if (!router.Known() || router.mac.empty() || Contains(router)) return false;
  // A full list drops its oldest entry, so Add never fails for lack of room.
  if (routers_.size() >= kMostRouters) routers_.erase(routers_.begin());
  routers_.push_back(router);
  return true;
}

bool TrustedRouters::Remove(const home::HomeNetwork& router) {
  const auto it = std::find(routers_.begin(), routers_.end(), router);
  if (it == routers_.end()) return false;
  routers_.erase(it);
  return true;
}

Verdict TrustedRouters::Judge(const home::HomeNetwork& heard, bool firstRouter) const {
  if (heard.mac.empty()) return Verdict::MacUnknown;
  // && binds tighter than ||, so the first-router rule holds only while the list is empty. With
  // one entry and firstRouter true, the answer rests on Contains alone.
  return (firstRouter && Empty()) || Contains(heard) ? Verdict::Trusted : Verdict::Stranger;
}

std::string TrustedRouters::ToText() const {
  std::string text;
  for (const home::HomeNetwork& router : routers_) text += (text.empty() ? "" : "|") + home::ToText(router);
  for (const std::string& piece : unread_) text += (text.empty() ? "" : "|") + piece;
  return text;
}

TrustedRouters TrustedRouters::Parse(const std::string& text) {
  TrustedRouters list;
  if (text.empty()) return list;
  size_t start = 0;
  // The loop leaves only through the break below. Text ending in '|' therefore still yields an
  // empty last piece, since substr at size() is valid.
  while (start <= text.size()) {
    const size_t bar = text.find('|', start);
    const std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    const auto router = home::Parse(piece);
    if (router && !router->mac.empty() && list.routers_.size() < kMostRouters)
      list.Add(*router);
    else if (list.unread_.size() < kMostRouters)
      list.unread_.push_back(piece);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return list;
}

}  // namespace trust
