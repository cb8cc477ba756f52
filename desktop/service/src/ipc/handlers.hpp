// What the control-socket server calls: the owner gate's services, the
// request router with its two dispatchers, and the event hub. The session
// start builds one IpcHandlers; every connection thread borrows it, so it
// must outlive the server.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events/event_hub.hpp"
#include "ipc/caller.hpp"
#include "qorv-proto/envelope.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::service::ipc {

// Asks the client for proof over its own connection: writes the challenge
// and waits its ttl for one evidence frame.
using ChallengeFn =
    std::function<std::expected<proto::ReauthEvidence, proto::FrameError>(const proto::ReauthChallenge&)>;

// Confirms that the caller is the account owner before an account-changing
// request runs. May block the connection thread (polkit can wait for the
// user); holds no lock of the control interface.
class OwnerConfirmer {
 public:
  virtual ~OwnerConfirmer() = default;
  virtual bool confirm(const CallerIdentity& caller, const ChallengeFn& challenge) = 0;
  // For CommitNumberChange.
  virtual bool confirm_number_change(const CallerIdentity& caller, const ChallengeFn& challenge) = 0;
};

// Answers the requests that need the Runner. Called with the Runner lock
// held; the implementation reaches the session and host state through the
// Runner it was built with.
class LockedDispatcher {
 public:
  virtual ~LockedDispatcher() = default;
  virtual proto::Response dispatch_locked(const CallerIdentity& caller, const proto::Request& request) = 0;
};

// Answers the account, device, support and ask requests, without the Runner
// lock; serialises what it must itself. Called by many connection threads at
// once.
class SessionlessDispatcher {
 public:
  virtual ~SessionlessDispatcher() = default;
  virtual proto::Response dispatch_sessionless(const CallerIdentity& caller, const proto::Request& request) = 0;
};

// Answers the reads of what the session last published (status,
// subscription, settings read, diagnostics) without the Runner lock, so
// they never queue behind a connect that holds it. Called by many
// connection threads at once.
class PublishedReader {
 public:
  virtual ~PublishedReader() = default;
  virtual proto::Response read_published(const CallerIdentity& caller, const proto::Request& request) = 0;
};

// True for the requests answered without the Runner lock.
bool is_sessionless(const proto::Request& request);
// GetStatus, Subscribe, GetSettings and GetDiagnostics.
bool is_published_read(const proto::Request& request);

// Routes a request that passed the gate: lock-free requests straight to the
// sessionless dispatcher; the published reads, when a reader is given, to
// it without the lock; all others under the Runner lock to the locked
// dispatcher. Once the stop flag is set every request but the lock-free
// ones is answered "ne.service_unavailable" (read under the lock for the
// locked ones, so no locked dispatch starts after shutdown set it). A
// Disconnect raises `connect_cancel` before it waits for the lock, so that
// a connect holding the lock gives up its waits.
class RequestRouter {
 public:
  RequestRouter(std::mutex& runner_mutex, const std::atomic<bool>& stop_flag, LockedDispatcher& locked,
                SessionlessDispatcher& sessionless, PublishedReader* published = nullptr,
                std::shared_ptr<std::atomic<bool>> connect_cancel = nullptr)
      : runner_mutex_(runner_mutex),
        stop_(stop_flag),
        locked_(locked),
        sessionless_(sessionless),
        published_(published),
        connect_cancel_(std::move(connect_cancel)) {}

  proto::Response route(const CallerIdentity& caller, const proto::Request& request) const;

 private:
  std::mutex& runner_mutex_;
  const std::atomic<bool>& stop_;
  LockedDispatcher& locked_;
  SessionlessDispatcher& sessionless_;
  PublishedReader* published_;
  std::shared_ptr<std::atomic<bool>> connect_cancel_;
};

struct IpcHandlers {
  // The subject recorded as the account owner, or nothing (absent or
  // unreadable owner store).
  std::function<std::optional<std::string>()> read_owner_subject;
  std::shared_ptr<OwnerConfirmer> confirmer;
  std::shared_ptr<RequestRouter> router;
  // The log dump answered to DumpLog (empty text when unset).
  std::function<std::string()> read_log_dump;
  // The replay ring and the subscriber list. Without a hub a Subscribe is
  // answered but streams nothing.
  std::shared_ptr<events::EventHub> event_hub;
  // When false, a subscriber gets the replay only and returns to requests.
  bool stream_events = true;
};

// The gate every decoded request passes: refuses callers that are not
// Allowed (before anything else is read), answers DumpLog itself, lets the
// requests that need the owner (proto::request_needs_owner) through only
// for the recorded owner (or, with no owner recorded, CreateAccount, Link and
// PairClaim) after the confirmer agreed, and routes the rest. Never fails:
// every refusal is an Error response.
proto::Response gate_request(const CallerIdentity& caller, const proto::Request& request, const IpcHandlers& handlers,
                             int fd);

}  // namespace qorv::service::ipc
