/*
 * Decides how each control request is served. gate_request refuses any caller that is not Allowed
 * and answers DumpLog itself. For requests that need the owner, it checks the owner subject and
 * asks the confirmer for re-authentication, sending challenges on the caller's socket.
 * RequestRouter::route then dispatches a request as sessionless, as a published read, or under
 * runner_mutex_.
 */
#include <variant>

#include "ipc/handlers.hpp"

namespace qorv::service::ipc {

namespace r = proto::request;
using proto::ReasonCode;
using proto::Response;

bool is_sessionless(const proto::Request& request) { return proto::sessionless_arm(request).has_value(); }

bool is_published_read(const proto::Request& request) {
  return std::holds_alternative<r::GetStatus>(request) || std::holds_alternative<r::Subscribe>(request) ||
         std::holds_alternative<r::GetSettings>(request) || std::holds_alternative<r::GetDiagnostics>(request) ||
         std::holds_alternative<r::GetAskDiag>(request);
}

Response RequestRouter::route(const CallerIdentity& caller, const proto::Request& request) const {
  // Sessionless requests skip both the stop flag and the runner lock.
  if (is_sessionless(request)) return sessionless_.dispatch_sessionless(caller, request);
  // Published reads also skip runner_mutex_ but are refused once stop_ is set.
  if (published_ && is_published_read(request)) {
    if (stop_.load()) return proto::error_response(ReasonCode::NeServiceUnavailable);
    return published_->read_published(caller, request);
  }
  // The cancel flag is raised before waiting on runner_mutex_, while that lock may still be held
  // by a running request.
  if (connect_cancel_ && std::holds_alternative<r::Disconnect>(request)) connect_cancel_->store(true);
  std::lock_guard lock(runner_mutex_);
  // The stop flag is checked again after acquiring the lock, because stop may have been raised
  // during the wait.
  if (stop_.load()) return proto::error_response(ReasonCode::NeServiceUnavailable);
  return locked_.dispatch_locked(caller, request);
}

namespace {

// The requests that can make this machine's user the owner.
bool may_claim_ownership(const proto::Request& request) {
  return std::holds_alternative<r::CreateAccount>(request) || std::holds_alternative<r::Link>(request) ||
         std::holds_alternative<r::PairClaim>(request);
}

Response route(const CallerIdentity& caller, const proto::Request& request, const IpcHandlers& handlers) {
  // Without a router every request gets NeServiceUnavailable.
  if (!handlers.router) return proto::error_response(ReasonCode::NeServiceUnavailable);
  return handlers.router->route(caller, request);
}

}  // namespace

Response gate_request(const CallerIdentity& caller, const proto::Request& request, const IpcHandlers& handlers,
                      int fd) {
  // A caller that may not be served at all learns nothing and costs no
  // owner-store read.
  if (!caller.allowed()) return proto::error_response(ReasonCode::NePermissionDenied);

  if (!proto::request_needs_owner(request)) {
    if (std::holds_alternative<r::DumpLog>(request)) {
      // With no log hook, an empty log is returned.
      return Response(proto::response::Log{handlers.read_log_dump ? handlers.read_log_dump() : std::string()});
    }
    return route(caller, request, handlers);
  }

  std::optional<std::string> owner;
  if (handlers.read_owner_subject) owner = handlers.read_owner_subject();
  // When an owner is recorded, only that subject passes: owner "uid:1000" turns away "uid:1001".
  // With no owner, only requests that can claim ownership pass.
  if (owner ? *owner != caller.subject : !may_claim_ownership(request))
    return proto::error_response(ReasonCode::NeReauthRequired);

  if (!handlers.confirmer) return proto::error_response(ReasonCode::NeReauthRequired);
  // Challenges are written on the caller's own connection.
  ChallengeFn challenge = [fd](const proto::ReauthChallenge& c) { return proto::send_reauth_challenge(fd, c); };
  // CommitNumberChange goes through its own confirmation path.
  bool confirmed = std::holds_alternative<r::CommitNumberChange>(request)
                       ? handlers.confirmer->confirm_number_change(caller, challenge)
                       : handlers.confirmer->confirm(caller, challenge);
  if (!confirmed) return proto::error_response(ReasonCode::NeReauthRequired);
  return route(caller, request, handlers);
}

}  // namespace qorv::service::ipc
