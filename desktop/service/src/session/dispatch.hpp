// The dispatchers the control socket's router calls, as far as this daemon
// can answer today. The locked one answers from the session record under
// the Runner lock (status, subscription, settings, disconnect, the empty
// mesh view); every request whose subsystem this daemon does not have yet
// is refused with "ne.service_unavailable" and logged once, never answered
// as if it had worked.
#pragma once

#include "ipc/handlers.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

class SessionDispatcher final : public ipc::LockedDispatcher {
 public:
  explicit SessionDispatcher(RunnerHandle runner) : runner_(std::move(runner)) {}
  // The caller holds runner->mu.
  proto::Response dispatch_locked(const ipc::CallerIdentity& caller, const proto::Request& request) override;

 private:
  RunnerHandle runner_;
};

// Account, device, support and ask requests: the account subsystem is not
// part of this daemon, so each is refused with "ne.service_unavailable".
class UnavailableSessionlessDispatcher final : public ipc::SessionlessDispatcher {
 public:
  proto::Response dispatch_sessionless(const ipc::CallerIdentity& caller, const proto::Request& request) override;
};

}  // namespace qorv::service::session
