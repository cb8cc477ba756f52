// The account verbs behind the control socket's sessionless requests: each
// request of the device, account, number-change and support groups goes to
// its verb of the daemon's one Accounts.
#pragma once

#include <memory>

#include "accounts/accounts.hpp"
#include "session/dispatch.hpp"

namespace qorv::service::access {
class AccessHandle;
}

namespace qorv::service::session {

class AccountVerbArms final : public AccountArms {
 public:
  explicit AccountVerbArms(accounts::AccountEnv env) : accounts_(std::move(env)) {}
  proto::Response answer(proto::SessionlessArm arm, const std::string& subject,
                         const proto::Request& request) override;

 private:
  accounts::Accounts accounts_;
};

// The daemon's arms: the verbs reach the control plane through the
// Runner's control-plane access, in its state directory, and see that
// Runner's session (daemon_account_env).
std::shared_ptr<AccountArms> daemon_account_arms(const RunnerHandle& runner);

}  // namespace qorv::service::session
