// The sticks shared now, as the Samba include smbd loads, and smbd told to
// reload it and close the shares that went.
#include <memory>
#include <set>

#include "daemon.h"
#include "daemon_parts.h"

namespace router {

bool Daemon::Publish(bool reload) {
  std::vector<SambaShare> shares;
  std::set<std::string> names;
  for (const auto& [name, stick] : sticks_)
    if (stick.state == State::Shared) {
      shares.push_back({stick.share, stick.folder, stick.served.read_only, stick.served.hidden_name});
      names.insert(stick.share);
    }
  // The share user only while its password goes out under the packet key;
  // each paired PC has its own account.
  std::string users = config_.legacy_protocol ? config_.share_user : "";
  for (const std::string& account : desk_.Accounts()) users += (users.empty() ? "" : " ") + account;
  if (const std::string why = host_.WriteFile(include_path_, SambaInclude(shares, users, config_.sync_on_close, SambaGlobals{config_.smb_encrypt, "SMB3"}), 0644);
      !why.empty()) {
    Log("the Samba include stays as it was: " + why);
    return false;
  }
  for (const std::string& name : published_)
    if (!names.count(name)) to_close_.insert(name);
  for (const std::string& name : names) to_close_.erase(name);
  published_ = names;
  if (reload) ReloadSamba();
  return true;
}

void Daemon::ReloadSamba() {
  if (samba_busy_) {
    samba_again_ = true;
    return;
  }
  samba_busy_ = true;
  samba_again_ = false;
  const auto argv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> v = {"smbcontrol", "-s", config_.samba_config, "smbd"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  const auto failed = [this](const std::string& what, int code, const std::string& why) {
    if (code != 0) Log("samba: " + (why.empty() ? "smbcontrol " + what + " failed (is smbd running?)" : why));
  };
  RunJob(argv({"reload-config"}), "", kHelperTimeoutMs,
         [this, argv, failed](int code, const std::string&, const std::string& why) {
           failed("reload-config", code, why);
           // A reload alone leaves open connections to a share that is gone.
           const std::set<std::string> closing = to_close_;
           to_close_.clear();
           auto left = std::make_shared<size_t>(closing.size());
           const auto finish = [this] {
             samba_busy_ = false;
             if (samba_again_) ReloadSamba();
           };
           if (closing.empty()) return finish();
           for (const std::string& share : closing)
             RunJob(argv({"close-share", share}), "", kHelperTimeoutMs,
                    [failed, left, finish](int code, const std::string&, const std::string& why) {
                      failed("close-share", code, why);
                      if (--*left == 0) finish();
                    });
         });
}

}  // namespace router
