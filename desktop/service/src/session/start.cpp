#include "session/start.hpp"

#include <unistd.h>

#include <cstdlib>

#include "access/access_stack.hpp"
#include "access/catalog_store.hpp"
#include "access/machine_key.hpp"
#include "accounts/stores.hpp"
#include "accounts/transport.hpp"
#include "mesh/identity.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-log/log.hpp"
#include "registration.hpp"
#include "session/settings.hpp"
#include "session/smart_location.hpp"
#include "session/startup_probe.hpp"
#include "session/timing.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kStartTarget = "qorv_service::session::linux::start";
constexpr std::string_view kRecoveryTarget = "qorv_service::session::linux::recovery";
constexpr std::string_view kStartResumeTarget = "qorv_service::session::linux::resume";

void spawn_or_abort(core::ThreadGroup& threads, std::string name, std::function<void()> fn) {
  if (auto t = threads.spawn(std::move(name), std::move(fn)); !t) {
    QORV_ERROR(kStartTarget, "failed to spawn thread", {"error", t.error().message()});
    std::abort();
  }
}

// Removes everything of ours that could block the machine after a start
// that cannot go on.
void failure_cleanup(HostNetwork& net, const std::string& state_dir) {
  QORV_ERROR(kStartTarget, "the service cannot start; removing everything of ours that could block",
             {"code", proto::reason_code_text(proto::ReasonCode::NeServiceUnavailable)});
  if (auto r = net.disarm_kill_switch(); !r)
    QORV_ERROR(kStartTarget, "removing a firewall table failed", {"step", "the kill switch"},
               {"error", r.error().text()});
  if (auto r = net.remove_guard_table(); !r)
    QORV_ERROR(kStartTarget, "removing a firewall table failed", {"step", "the guard"}, {"error", r.error().text()});
  if (auto r = net.remove_boot_guard_marker(state_dir); !r)
    QORV_ERROR(kStartTarget, "removing the boot-guard marker failed", {"error", r.error().text()});
  if (auto r = net.recover_dns(state_dir); !r)
    QORV_ERROR(kStartTarget, "recovery step failed; continuing", {"step", "dns"}, {"error", r.error().text()});
  if (auto r = net.recover_routes(); !r)
    QORV_ERROR(kStartTarget, "recovery step failed; continuing", {"step", "routes"}, {"error", r.error().text()});
  if (auto r = net.remove_tunnel_adapter(); !r)
    QORV_ERROR(kStartTarget, "recovery step failed; continuing", {"step", "adapter"}, {"error", r.error().text()});
}

// The access engine's side of the report-token rider, reached through the
// daemon's access stack: none while no engine is seated or reporting is
// held.
class EngineReportTokens final : public vouchers::ReportTokenRider {
 public:
  explicit EngineReportTokens(std::shared_ptr<access::AccessHandle> access) : access_(std::move(access)) {}
  bool ready() const override { return engine() != nullptr; }
  std::vector<std::string> waiting(std::int64_t now) override {
    access::AccessEnginePath* e = engine();
    auto request = e ? e->report_tokens(now) : std::nullopt;
    return request ? std::move(request->blinded) : std::vector<std::string>();
  }
  void deliver(std::optional<std::string> report_key, std::vector<std::string> report_sigs) override {
    if (access::AccessEnginePath* e = engine()) e->deliver_report_tokens(std::move(report_key), std::move(report_sigs));
  }

 private:
  access::AccessEnginePath* engine() const {
    auto stack = access_->stack();
    return stack ? (*stack)->report_engine() : nullptr;
  }

  std::shared_ptr<access::AccessHandle> access_;
};

// How a connect mints a voucher: issuance over the daemon's control-plane
// sender, signed with the machine key, after the device is registered; the
// access engine's report tokens ride along, and so do the keys `mesh` shows,
// whose credential comes back into its credential state.
vouchers::Mint voucher_mint(const std::shared_ptr<access::AccessHandle>& access,
                            std::shared_ptr<const access::MachineKey> key, const core::Clock& clock,
                            const mesh::MeshHostRecord& mesh) {
  const std::string& state_dir = access->state_dir();
  vouchers::Issuer issuer;
  issuer.state_dir = state_dir;
  issuer.send = access::handle_cp_send(access);
  issuer.key = key;
  issuer.register_device = [state_dir, key, send = issuer.send, &clock](transport::Deadline deadline)
      -> std::expected<void, std::optional<client::ClientReasonCode>> {
    auto outcome = register_device(state_dir, *key, send, clock.unix_seconds(), deadline);
    if (outcome.kind == RegistrationOutcome::Kind::registered || outcome.kind == RegistrationOutcome::Kind::known)
      return {};
    return std::unexpected(std::optional(outcome.code));
  };
  issuer.mesh_keys = [status = mesh.status] { return status->keys_shown(); };
  issuer.mesh_credential = mesh.credential;
  issuer.reports = std::make_shared<EngineReportTokens>(access);
  issuer.access_off_direct = [access] {
    auto stack = access->stack();
    return stack && (*stack)->access_off_direct();
  };
  return vouchers::mint_with(std::move(issuer));
}

void run_recovery(LinuxHost& host) {
  std::optional<ReasonCode> codes[4];
  if (auto r = recover_firewall(host); !r) codes[0] = r.error();
  if (auto r = host.net->recover_dns(host.state_dir)) {
    QORV_INFO(kRecoveryTarget, "dns recovery", {"outcome", r->debug()});
  } else {
    QORV_ERROR(kRecoveryTarget, "restoring the persisted DNS state failed", {"error", r.error().text()});
    codes[1] = ReasonCode::NeSettingsRejected;
  }
  if (auto r = host.net->recover_routes()) {
    QORV_INFO(kRecoveryTarget, "route recovery", {"outcome", r->debug()});
  } else {
    QORV_ERROR(kRecoveryTarget, "restoring routes failed", {"error", r.error().text()});
    codes[2] = ReasonCode::NeConfigStale;
  }
  if (auto r = host.net->remove_tunnel_adapter()) {
    QORV_INFO(kRecoveryTarget, "adapter recovery", {"outcome", r->debug()});
  } else {
    QORV_ERROR(kRecoveryTarget, "removing a leftover adapter failed", {"error", r.error().text()});
    codes[3] = ReasonCode::NeAdapterCreateFailed;
  }
  static constexpr std::string_view names[4] = {"firewall", "dns", "routes", "adapter"};
  std::optional<ReasonCode> first;
  for (int i = 0; i < 4; ++i) {
    if (!codes[i]) continue;
    QORV_ERROR(kRecoveryTarget, "recovery step failed; continuing", {"what", names[i]},
               {"code", proto::reason_code_text(*codes[i])});
    if (!first) first = codes[i];
  }
  if (first)
    QORV_ERROR(kRecoveryTarget, "recovery did not complete cleanly", {"code", proto::reason_code_text(*first)});
}

void resume_or_protect(Session& session, LinuxHost& host, const std::optional<ResumeSource>& source,
                       const std::optional<SavedLocation>& last) {
  if (source) {
    QORV_INFO(kStartResumeTarget, "resuming the tunnel", {"source", resume_kind_name(source->kind)},
              {"kill_switch", source->kill_switch});
    if (session.phase.kind != Phase::Idle || !host.applied.empty()) {
      QORV_INFO(kStartResumeTarget, "resume skipped: the session already moved", {"state", phase_debug(session.phase)});
    } else {
      session.requested_location = source->location;
      session.hop_override = source->hops;
      std::string location = source->location;
      bool go_on = true;
      if (location == "smart") {
        if (auto chosen = pick_smart_location(session, host)) {
          location = *chosen;
        } else {
          session.requested_location.reset();
          session.hop_override.reset();
          if (source->kill_switch || host.settings_error) settle_resume_firewall(host, host.settings);
          session_failed(session, host, ReasonCode::CpNoCandidate);
          go_on = false;
        }
      } else {
        session.smart_choice.reset();
      }
      if (go_on) {
        session.target_location = location;
        session.target_hops = source->hops;
        if (host.settings_error) {
          settle_resume_firewall(host, host.settings);
          session_failed(session, host, *host.settings_error);
        } else {
          if (source->kill_switch) settle_resume_firewall(host, host.settings);
          session.retry.plan(location, std::nullopt, 0, 1, 0, source->hops);
        }
      }
    }
  } else if (host.settings.kill_switch) {
    if (host.settings_error)
      QORV_ERROR(kStartTarget,
                 "no resume and the settings could not be read; arming the kill switch without the local network",
                 {"code", proto::reason_code_text(*host.settings_error)});
    else
      QORV_INFO(kStartTarget, "no resume; arming the kill switch from settings");
    if (session.phase.kind == Phase::Idle && host.applied.empty()) {
      if (auto r = set_kill_switch(host, idle_kill_switch_mode(host.settings)); !r)
        QORV_ERROR(kStartTarget, "arming the idle kill switch failed; anything kept from the last run still blocks",
                   {"code", proto::reason_code_text(r.error())});
      host.applied.made(EffectStep::Firewall);
    }
  } else {
    remove_guard_at_start(host);
  }
  if (last && session.phase.kind == Phase::Idle && !session.target_location) {
    session.target_location = last->location;
    session.target_hops = last->hops;
  }
  // Traffic is held by settings nobody can read: the phase says why, and a
  // connect may still begin from it.
  if (!source && host.settings_error) session_failed(session, host, *host.settings_error);
}
}  // namespace

// Weak, so that a test program's clock, when the program links one, is the
// one that counts.
[[gnu::weak]] const core::Clock& default_session_clock() { return core::Clock::system(); }

namespace {

// What the start reads from the state directory before the Runner exists.
struct StartStores {
  vouchers::VoucherRing ring;
  access::MachineKey machine_key;
};

// The state directory and its stores: an expired pending number change is
// dropped, the voucher ring and the machine key are read, and a key file
// of an older release goes. A broken state directory fails the start.
std::expected<StartStores, StartError> open_start_stores(const std::string& state_dir, HostNetwork& net,
                                                         const core::Clock& clock) {
  {
    std::lock_guard lock(accounts::account_verb_lock());
    accounts::tidy_account_store(state_dir, clock.unix_seconds());
  }
  if (auto r = core::ensure_private_dir(state_dir); !r) {
    failure_cleanup(net, state_dir);
    return std::unexpected(StartError{StartError::Step::state_directory, r.error().io.message()});
  }
  // Nothing can use the ring before the Runner exists; it is read here so a
  // broken state directory fails the start like the other stores.
  vouchers::VoucherRing ring = vouchers::load_voucher_ring(state_dir, clock.unix_seconds());
  auto machine_key = access::load_machine_key(state_dir);
  if (!machine_key) {
    failure_cleanup(net, state_dir);
    return std::unexpected(StartError{StartError::Step::machine_key, machine_key.error().message()});
  }
  ::unlink(core::join_path(state_dir, "issuance.key.bin").c_str());
  return StartStores{std::move(ring), std::move(*machine_key)};
}

// The cached catalogue's holds and rungs for the access ladder. A stack
// that cannot be built leaves every control-plane request to fail with its
// code.
void prime_access_stack(access::AccessHandle& access, const core::Clock& clock) {
  const std::string& state_dir = access.state_dir();
  if (auto stack = access.stack(); !stack) {
    QORV_ERROR(kRecoveryTarget, "recovery step failed; continuing", {"step", "control-plane access"},
               {"error", proto::reason_code_text(stack.error())});
  } else if (auto cached = access::load_cached_catalog(state_dir)) {
    (*stack)->apply_catalog_holds(cached->catalog, clock.unix_seconds());
    (*stack)->notify_engine_access_path(cached->document, cached->signature);
  }
}

// Seats the host's parts: network, engine, clock, stores, voucher mint,
// event sink, the guard's choice and the network news channel.
void seat_host(LinuxHost& host, std::shared_ptr<access::AccessHandle> access, const LinuxHostParts& parts,
               const StartOptions& options, StartStores stores, EventSink sink,
               const std::optional<ResumeSource>& source) {
  host.state_dir = access->state_dir();
  host.net = parts.net;
  host.tunnel_engine = parts.engine;
  host.clock = options.clock;
  host.vouchers.ring = std::move(stores.ring);
  auto key = std::make_shared<const access::MachineKey>(std::move(stores.machine_key));
  host.mint_voucher = voucher_mint(access, key, *options.clock, host.mesh_record);
  host.connect_road.key = std::move(key);
  host.access = std::move(access);
  host.event_sink = std::move(sink);
  // Unreadable settings hold the guard whatever the resume source says.
  keep_guard_for_resume(host, source && !host.settings_error ? source->kill_switch : host.settings.kill_switch);
  auto [tx, rx] = core::channel<NetworkNews>();
  host.watch.tx = std::move(tx);
  host.watch.rx = std::move(rx);
}

// The network watcher: its news goes to the host's channel, and each report
// wakes the timing thread through `wake_tx`.
void start_local_network_watch(LinuxHost& host, const core::Sender<Wake>& wake_tx) {
  refresh_underlay(host);
  if (!host.settings_error)
    host.watch.wifi_publisher.publish(host.watch.wifi_names.get(), wifi_names_or_none(host.settings));
  hostnet::NetworkWatcherLinks links;
  links.endpoint = host.watch.endpoint;
  links.wifi_names = host.watch.wifi_names;
  links.on_change = [tx = host.watch.tx](hostnet::NetChange change) mutable {
    (void)tx.send(NetworkNews{std::move(change)});
  };
  links.wake = [tx = wake_tx]() mutable { (void)tx.try_send(Wake{}); };
  if (auto w = host.net->start_network_watcher(std::move(links))) host.watch.watcher = std::move(*w);
  else QORV_ERROR(kStartTarget, "starting the network watcher failed", {"error", w.error().text()});
}

// The integrity watcher and its worker; without the watcher the worker
// checks on its own period, and without the worker the watcher goes too.
void start_host_integrity(LinuxHost& host, const EventSink& sink) {
  IntegrityWorkerLinks integrity{host.host_state, host.state_dir,
                                 [sink](ReasonCode code) { sink(proto::ServiceEvent(proto::service_event::Notice{code})); },
                                 std::nullopt, host.clock,
                                 nullptr, nullptr};  // the host network adds its tables and bypass
  auto [integrity_tx, integrity_rx] = core::bounded_channel<IntegrityWake>(1);
  if (auto w = host.net->start_integrity_watcher(
          [tx = integrity_tx]() mutable { (void)tx.try_send(IntegrityWake{}); })) {
    host.integrity_watcher = std::move(*w);
    integrity.wake = std::move(integrity_rx);
  } else {
    QORV_ERROR(kStartTarget, "starting the integrity watcher failed; checking every 5 s only",
               {"error", w.error().text()});
  }
  if (auto w = host.net->start_integrity_worker(std::move(integrity))) {
    host.integrity_worker = std::move(*w);
  } else {
    if (host.integrity_watcher) host.integrity_watcher->stop();
    host.integrity_watcher.reset();
    QORV_ERROR(kStartTarget, "starting the integrity worker failed", {"error", w.error().text()});
  }
}

// The accept thread, the timing thread and, when a source resumes, the
// kick. A thread that cannot be spawned ends the process.
void start_session_threads(const RunnerHandle& runner, const std::shared_ptr<std::atomic<bool>>& stop,
                           ControlSocket& control, SessionThreads& threads, core::Receiver<Wake> wake_rx,
                           const core::Sender<Wake>& wake_tx, const core::Clock* clock, bool resume) {
  if (auto s = control.start(); !s) {
    QORV_ERROR(kStartTarget, "failed to spawn thread", {"error", s.error().text()});
    std::abort();
  }
  // The wake sender stays with the timing thread's owner until a network
  // watcher takes a copy.
  spawn_or_abort(threads.group(), std::string(kTimingThreadName),
                 [runner, stop, rx = std::make_shared<core::Receiver<Wake>>(std::move(wake_rx)), tx = wake_tx,
                  clock]() mutable { session_timing_loop(runner, stop, std::move(*rx), *clock); });
  if (resume) spawn_or_abort(threads.group(), {}, [runner, stop] { kick(runner, stop); });
}

}  // namespace

std::string StartError::text() const {
  switch (step) {
    case Step::state_directory: return "opening the catalog store: " + detail;
    case Step::machine_key: return "opening the voucher store: " + detail;
    case Step::control_socket: return "binding the IPC socket: " + detail;
  }
  return detail;
}

std::expected<StartedSession, StartError> start_session(const StartOptions& options) {
  // 1. Event sink.
  EventSink sink = options.event_sink;
  std::shared_ptr<events::EventHub> hub;
  if (!sink) {
    hub = std::make_shared<events::EventHub>();
    sink = events::EventSink(hub);
  }
  const std::string state_dir = options.state_dir.empty() ? core::state_directory() : options.state_dir;
  // The control-plane access holds the routing bypass this machine's host
  // network sets.
  auto access = options.access ? options.access : std::make_shared<access::AccessHandle>(state_dir);
  LinuxHostParts parts{options.net, options.tunnel_engine, nullptr};
  if (!parts.net) parts = make_linux_host_network(access->bypass());
  // 2-6. State directory and its stores.
  auto stores = open_start_stores(state_dir, *parts.net, *options.clock);
  if (!stores) return std::unexpected(stores.error());
  // 7. Control-plane access and the cached catalogue.
  prime_access_stack(*access, *options.clock);
  // 8. Resume sources.
  auto restart = read_resume_record(options.run_dir, kRestartRecordName);
  auto boot = read_resume_record(state_dir, kBootRecordName);
  auto last = read_saved_location(state_dir);
  // 9. Settings, read once for the life of the process, and the resume
  // source. Unreadable settings choose no automatic connect.
  auto runner = std::make_shared<Runner>();
  hold_settings(runner->host, load_settings(state_dir));
  auto source = choose_resume_source(restart, boot, last,
                                     runner->host.settings_error ? std::nullopt
                                                                 : std::optional(runner->host.settings));
  // 10. The Runner.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  seat_host(runner->host, std::move(access), parts, options, std::move(*stores), sink, source);
  // 11-14. Recovery, then resume or idle protection.
  {
    auto lock = lock_runner(*runner);
    run_recovery(runner->host);
    resume_or_protect(runner->session, runner->host, source, last);
  }
  // 15. Mesh.
  {
    auto lock = lock_runner(*runner);
    if (auto r = runner->host.net->clear_exit_nat(); !r)
      QORV_ERROR(kRecoveryTarget, "recovery step failed; continuing", {"step", "exit NAT clean-up"},
                 {"error", r.error().text()});
    run_mesh_slot(runner);
  }
  auto threads = std::make_shared<SessionThreads>(stop);
  // 16. Start-up probe.
  if (options.start_threads) start_startup_probe(threads->group(), stop, runner->host.access);
  // 17. Control socket.
  ControlSocketContext ctx{runner, stop, sink, options.socket_path, hub,
                           options.log_dir.empty() ? log::log_dir_path() : options.log_dir};
  std::shared_ptr<ControlSocket> control =
      options.control_socket ? options.control_socket(ctx) : make_control_socket(ctx);
  if (auto b = control->bind(); !b) {
    auto lock = lock_runner(*runner);
    keep_guard_for_resume(runner->host, false);
    (void)recover_firewall(runner->host);
    return std::unexpected(StartError{StartError::Step::control_socket, b.error().text()});
  }
  // 18-20. Network state and watchers.
  // One waiting wake folds any number of network reports into one pass.
  auto [wake_tx, wake_rx] = core::bounded_channel<Wake>(1);
  {
    auto lock = lock_runner(*runner);
    start_local_network_watch(runner->host, wake_tx);
    start_host_integrity(runner->host, sink);
    publish_state(runner->session, runner->host);
  }
  // 21-22. The accept thread, the timing thread and the kick.
  if (options.start_threads)
    start_session_threads(runner, stop, *control, *threads, std::move(wake_rx), wake_tx, options.clock,
                          source.has_value());
  return StartedSession{runner, stop, source.has_value(), std::move(control), std::move(threads)};
}

}  // namespace qorv::service::session
