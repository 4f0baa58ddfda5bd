// The Samba accounts the daemon made, kept for the package's purge.
#include <set>

#include "daemon.h"

namespace router {

void Daemon::AccountsChanged() {
  ListAccounts();
  Publish();
}

void Daemon::ListAccounts() {
  // The Samba accounts it made, for the package's purge to remove: every one
  // ever made, not only today's share user and paired PCs.
  std::set<std::string> accounts = {config_.share_user};
  for (const std::string& account : desk_.Accounts()) accounts.insert(account);
  const std::string listed = host_.ReadFile(config_.state_dir + "/samba-accounts");
  for (size_t start = 0, end; start < listed.size(); start = end + 1) {
    end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    if (IsSafeUserName(listed.substr(start, end - start))) accounts.insert(listed.substr(start, end - start));
  }
  std::string text;
  for (const std::string& a : accounts) text += a + "\n";
  if (const std::string why = host_.WriteFile(config_.state_dir + "/samba-accounts", text, 0600); !why.empty())
    Log("the purge of the package will not know every Samba account it made: " + why);
}

}  // namespace router
