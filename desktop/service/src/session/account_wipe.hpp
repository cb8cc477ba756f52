// The session's side of forgetting the account, and the account verbs'
// view of the session.
#pragma once

#include <string>

#include "access/cp_request.hpp"
#include "accounts/transport.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// Under the Runner lock (the one-second pass, the stop path, or an account
// verb that found the lock free): when an account wipe is pending, take it
// and forget what the session keeps of the account.
void apply_pending_account_wipe(Session& session, LinuxHost& host);

// Applies a pending wipe now when the Runner's lock is free; otherwise the
// next pass does.
void try_apply_account_wipe_now(Runner& runner);

// The account verbs' environment in the daemon: the state directory of the
// Runner's control-plane access, the control plane and the support report's
// upload through it, and the session hooks (a session under way, the wipe
// above) on that Runner.
accounts::AccountEnv daemon_account_env(const RunnerHandle& runner);

}  // namespace qorv::service::session
