// The daemon's way of reaching its control plane: the access ladder with
// its exchange settings, the flags the catalogue's holds switch, and the
// seat of a backend access engine.
//
// Engines: a request goes to an engine when one is seated and the engine
// path is on (the catalogue's "access" hold for this build switches it off);
// the access engine (its own network path: DNS lanes, TLS, stream threads)
// is preferred unless the "net" hold is active, and the reach engine (the
// dial engine, whose exchanges go through the daemon's own connectors,
// reach_engine.hpp) takes the requests otherwise. Without an engine (none
// could start, or the "access" hold) the ladder carries every request. A
// caller waiting on an engine's answer waits at most until its deadline
// plus a grace period, and an engine that has stopped never leaves it
// waiting.
//
// QORV_NET="0" keeps the access engine off for the life of the process, so
// the reach engine carries the requests; any other value, and no value,
// seats both. It is read once, when the stack is built. Building needs the
// state directory (the engines keep their memory there) and returns a code
// without it.
#pragma once

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/cp_request.hpp"
#include "access/access_engine_notices.hpp"
#include "access/address_memory.hpp"
#include "access/connectors.hpp"
#include "access/exchange.hpp"
#include "access/ladder.hpp"
#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-hostnet/policy_routing.hpp"

namespace qorv::service::access {

// A backend access engine as the request path uses it.
class AccessEnginePath {
 public:
  struct Request {
    std::string method, host, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::int64_t deadline_unix_ms = 0;
    // Raised when the caller gives up: the engine drops the request and
    // does not send it after that.
    std::shared_ptr<const std::atomic<bool>> cancel;
  };
  struct Answer {
    std::expected<CpAnswer, client::ClientReasonCode> result;
    bool via_relay = false;  // the answer travelled through a relay
  };

  virtual ~AccessEnginePath() = default;
  // Hands over a request; the engine calls `done` exactly once, with its
  // answer by the request's deadline or with an error when it stops first.
  // False when the engine has already stopped (`done` is never called).
  virtual bool submit(Request request, std::function<void(Answer)> done) = 0;
  // The start-up notice ("boot") and later network news, named by the
  // new network's key.
  virtual void network_changed(std::string_view network) = 0;
  // The routing bypass went on or off: connections the engine keeps open
  // carry the mark of before and are dropped (an engine without a network
  // path of its own keeps none).
  virtual void bypass_changed() {}
  // Whether a catalogue hold keeps the engine from carrying requests.
  virtual void set_held(bool held) = 0;
  // The user's network-aware routing: the engine's route hints on or off.
  virtual void set_route_hints(bool) {}
  // The country the engine observed for the device (upper case); none
  // when it has not observed one.
  virtual std::optional<std::string> observed_country() { return std::nullopt; }
  // A verified catalogue (document and signature, as fetched).
  virtual void take_catalog(std::string_view document, std::string_view signature) = 0;
  // Route reports: whether the engine collects and sends them (off while a
  // catalogue hold keeps reporting back), the report pool's waiting request
  // for token signatures when it has not expired at `now` (Unix seconds),
  // and the backend's answer to it, which also ends the request. An engine
  // without reports has none of them.
  virtual void set_reporting(bool) {}
  virtual std::optional<ReportTokenRequest> report_tokens(std::int64_t) { return std::nullopt; }
  virtual void deliver_report_tokens(std::optional<std::string>, std::vector<std::string>) {}
  // Hands a support report (`code`: the first field of its report tag) to
  // the engine's outbox and waits until `until` for the engine's verdict.
  virtual ReportVerdict upload_report(std::string, Request, transport::Deadline) {
    return ReportVerdict::not_taken;
  }
  // Ends the engine's work and waits for its threads; later requests are
  // not taken. An engine without threads of its own has nothing to end.
  virtual void stop() {}
};

enum class EngineWaitEnd : std::uint8_t { not_taken, timed_out, cancelled };
// Hands `request` to `engine` and waits for its answer until `until`, or
// until `cancel` is raised (noticed within 100 ms).
std::expected<AccessEnginePath::Answer, EngineWaitEnd> engine_submit_wait(
    AccessEnginePath& engine, AccessEnginePath::Request request, transport::Deadline until,
    const std::atomic<bool>* cancel = nullptr);

struct AccessOptions {
  std::string state_dir;  // empty: the daemon's state directory
  // The exchanges' settings; a null TLS context means the shared one
  // (shared_tls_config()).
  LadderTransport transport;
  // The exchange of one attempt; empty: ladder_exchange over `transport`.
  Exchange exchange;
  const core::Clock* clock = &core::Clock::system();
  // The value of QORV_NET (none: unset).
  std::optional<std::string> net;
  std::shared_ptr<AccessEnginePath> access_engine;
  std::shared_ptr<AccessEnginePath> reach_engine;
  std::chrono::milliseconds engine_grace{2000};
};

class AccessStack {
 public:
  // Needs the state directory to exist; cp.internal without it.
  static std::expected<std::unique_ptr<AccessStack>, proto::ReasonCode> build(AccessOptions options);

  AccessLadder& ladder() { return ladder_; }
  const LadderTransport& transport() const { return transport_; }
  const core::Clock& clock() const { return *clock_; }
  const std::string& state_dir() const { return state_dir_; }
  std::chrono::milliseconds engine_grace() const { return grace_; }
  // Whether QORV_NET allowed an access engine.
  bool access_engine_allowed() const { return access_engine_allowed_; }

  // The engine that carries control-plane requests now, or none (the
  // ladder).
  AccessEnginePath* current_engine();
  bool is_access_engine(const AccessEnginePath* engine) const;
  // The access engine while it is seated and reporting is not held; none
  // otherwise.
  AccessEnginePath* report_engine();
  // Sends the start-up notice to that engine once per engine change.
  void send_boot_notice();

  // One ladder attempt (the ECH try first when allowed).
  ExchangeOutcome attempt(const AccessRoute& route, const CpRequest& request, transport::Deadline deadline);

  // A verified catalogue: holds, engine notices, the ladder's rungs.
  void apply_catalog_holds(const client::Catalog& catalog, std::int64_t now_unix);
  void notify_engine_access_path(std::string_view document, std::string_view signature);
  // The network changed: the ladder goes back to direct ("path") and the
  // ECH memory is cleared; the access engine, and the reach engine while it
  // carries the requests, hear of it with the new network's key, when one
  // is known, so that each keeps what it learns per network.
  void network_changed(const std::optional<std::string>& network_key = std::nullopt);
  // Tells each engine the user's network-aware routing setting.
  void set_route_hints(bool on);
  // Whether an access engine runs, and the country it observed.
  bool access_engine_runs() const { return access_engine_ != nullptr; }
  std::optional<std::string> engine_country();
  // The routing bypass changed (its notifier): the engine that
  // carries requests now is told, unless a hold keeps it off.
  void bypass_changed();
  // Whether requests currently leave through a relay (never while the
  // routing bypass is active).
  bool access_off_direct();

  // cp_request bound to this stack.
  CpSend sender();

  // The last verified catalogue applied to the stack (what the reach
  // engine's exchanges read the ECH configuration from).
  std::optional<client::Catalog> catalog_copy();
  // Seats the reach engine (the dial engine, reach_engine.hpp), which needs
  // the stack for its exchanges; before the stack is handed out.
  void seat_reach_engine(std::shared_ptr<AccessEnginePath> engine) { reach_engine_ = std::move(engine); }
  // Stops both engines and waits for their threads (the process is ending).
  void stop_engines();

  std::atomic<bool> engine_path_on{true};
  std::atomic<bool> use_access_engine{true};
  std::atomic<bool> relay_in_use{false};
  std::atomic<bool> boot_notice_sent{false};

 private:
  AccessStack(AccessOptions options, std::string state_dir);

  const core::Clock* clock_;
  std::string state_dir_;
  LadderTransport transport_;
  Exchange exchange_;
  AccessLadder ladder_;
  std::shared_ptr<AccessEnginePath> access_engine_;
  std::shared_ptr<AccessEnginePath> reach_engine_;
  std::chrono::milliseconds grace_;
  bool access_engine_allowed_ = false;
  // The catalogue's holds as the access engine last heard of them.
  struct EngineHolds {
    std::atomic<bool> access{false};     // it carries no requests
    std::atomic<bool> reporting{false};  // its route reports are kept back
  };
  EngineHolds held_;
  // The last verified catalogue applied: what an engine's exchange hook
  // would read.
  struct CatalogSlot {
    std::mutex mu;
    std::optional<client::Catalog> catalog;
  };
  CatalogSlot catalog_;
};

// The one backend trust of both paths (the ladder and the access engine):
// the build's server-key pins when it lists any, else the build's trust
// anchors (qorv-transport/trust_anchors.hpp), never the host's store.
std::vector<transport::SpkiPin> backend_pins();
// The TLS configuration of the control plane: that trust, ALPN "http/1.1".
transport::TlsClientConfig shared_tls_config();

// The daemon's way to its control plane, made once when it starts and
// handed to everything that reaches the backend. Its stack is built on
// first use from the handle's state directory and QORV_NET; a code while it
// cannot be built (a later use tries again). The address memory lives in
// the same directory and feeds the stack's name lookups. The routing bypass
// the handle holds is set by the host network that installs the routing and
// read by every control-plane connection; its changes reach the stack's
// engines. The handle's end stops the stack's engines and joins their
// threads.
class AccessHandle {
 public:
  explicit AccessHandle(std::string state_dir);
  ~AccessHandle();
  AccessHandle(const AccessHandle&) = delete;
  AccessHandle& operator=(const AccessHandle&) = delete;

  std::expected<AccessStack*, proto::ReasonCode> stack();
  CpAddressMemory& address_memory() { return memory_; }
  const std::string& state_dir() const { return state_dir_; }
  // Shared with those that keep it beyond a call (the host network, the
  // push channel's dial, the DNS lanes' races).
  const std::shared_ptr<hostnet::BindState>& bypass() const { return bypass_; }
  // Stops the stack's engines and joins their threads (the daemon's stop,
  // before the lookups their exchanges use are joined); the stack stays.
  void stop();

 private:
  std::string state_dir_;
  std::shared_ptr<hostnet::BindState> bypass_ = std::make_shared<hostnet::BindState>();
  CpAddressMemory memory_;
  ResolverWorkers workers_;
  std::mutex mu_;
  std::shared_ptr<AccessStack> stack_;  // under mu_
};

// cp_request over the handle's stack (the build's code while it cannot be
// built). The sender keeps the handle.
CpSend handle_cp_send(std::shared_ptr<AccessHandle> access);
// The stack of `access`; none without a handle or while it cannot be built.
AccessStack* stack_or_none(AccessHandle* access);
// Makes the changes of `bypass` reach `stack` (its notifier, one stack at a
// time); a handle's stack is watched from the moment it is built.
void watch_bypass(hostnet::BindState& bypass, AccessStack& stack);

}  // namespace qorv::service::access
