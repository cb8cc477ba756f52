// The dispatchers the control socket's router calls.
//
// The locked one answers from the session record under the Runner lock:
// connect, disconnect, settings change, catalogue, addresses, the mesh and
// its commands, and the reads when no published reader is wired. After
// each request it publishes the session's state.
//
// The published reader answers status, subscription, settings read and
// diagnostics from that published state without the Runner lock, so they
// answer at once while a connect holds it.
//
// The sessionless one routes the account, device, number-change and
// support/ask requests to the account arms without taking the Runner lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipc/handlers.hpp"
#include "session/address_report.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

struct LockedDispatchContext {
  RunnerHandle runner;
  // The directory the diagnostics reports read the daemon's log from.
  std::string log_dir;
  // The public address cache of GetAddresses.
  std::shared_ptr<PublicAddressProbe> address_probe;
  UplinkLister list_uplink = hostnet::list_uplink_addresses;
  // Whether the control plane is reached through a relay, for the status;
  // null: directly (a dispatcher without a control plane).
  std::function<proto::AccessKind()> control_plane_access = {};
  // Where a request that belongs to the sessionless dispatcher goes should
  // it arrive here (the router never sends one); null answers
  // "ne.service_unavailable".
  ipc::SessionlessDispatcher* sessionless = nullptr;
};

class SessionDispatcher final : public ipc::LockedDispatcher {
 public:
  explicit SessionDispatcher(LockedDispatchContext context) : ctx_(std::move(context)) {}
  // The caller holds runner->mu. What the request changed is published
  // before the lock goes.
  proto::Response dispatch_locked(const ipc::CallerIdentity& caller, const proto::Request& request) override;

 private:
  proto::Response answer_locked(const ipc::CallerIdentity& caller, const proto::Request& request);
  LockedDispatchContext ctx_;
};

// Status, subscription, settings read and diagnostics from the host's
// published state, without the Runner lock.
class PublishedReads final : public ipc::PublishedReader {
 public:
  PublishedReads(RunnerHandle runner, std::string log_dir) : runner_(std::move(runner)), log_dir_(std::move(log_dir)) {}
  proto::Response read_published(const ipc::CallerIdentity& caller, const proto::Request& request) override;

 private:
  RunnerHandle runner_;  // only its published state and clock are read
  std::string log_dir_;
};

// The account verbs behind the sessionless requests, asked per group with
// the caller's subject ("uid:<n>"). Each arm serialises its own work.
class AccountArms {
 public:
  virtual ~AccountArms() = default;
  virtual proto::Response answer(proto::SessionlessArm arm, const std::string& subject,
                                 const proto::Request& request) = 0;
};

// Routes the requests that never touch the session to their arm. A request
// that needs the Runner lock reaching it is a wiring fault of the router:
// logged and answered "ne.service_unavailable".
class SessionlessRequests final : public ipc::SessionlessDispatcher {
 public:
  explicit SessionlessRequests(std::shared_ptr<AccountArms> arms) : arms_(std::move(arms)) {}
  proto::Response dispatch_sessionless(const ipc::CallerIdentity& caller, const proto::Request& request) override;

 private:
  std::shared_ptr<AccountArms> arms_;
};

}  // namespace qorv::service::session
