#include "session/timing.hpp"

#include <thread>
#include <utility>

#include "access/access_stack.hpp"
#include "mesh/identity.hpp"
#include "mesh/slot.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "session/account_wipe.hpp"
#include "session/backend_wait.hpp"
#include "session/carrier_memory.hpp"
#include "session/connect.hpp"
#include "session/renewal.hpp"
#include "session/upkeep.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kRunnerTarget = "qorv_service::session::linux::runner";

std::optional<SavedLocation> location_to_save(const Session& session) {
  std::optional<SavedLocation> pair;
  if (session.live) pair = SavedLocation{session.live->location_id, session.live->requested_hops};
  else if (session.target_location) pair = SavedLocation{*session.target_location, session.target_hops};
  if (pair && session.requested_location) {
    pair->location = *session.requested_location;
    if (session.hop_override) pair->hops = *session.hop_override;
  }
  return pair;
}

void network_snapshot(LinuxHost& host) {
  if (host.settings_error) return;
  // Without a watcher there is nobody to hand the list to.
  host.watch.wifi_publisher.publish(host.watch.watcher ? host.watch.wifi_names.get() : nullptr,
                                    wifi_names_or_none(host.settings));
}
}  // namespace

std::optional<std::vector<std::string>> wifi_names_or_none(const proto::TunnelSettings& s) {
  if (!s.trusted_networks.empty()) return s.trusted_networks;
  if (s.on_demand == proto::OnDemand::untrusted_wifi && !s.kill_switch) return std::vector<std::string>{};
  return std::nullopt;
}

void write_last_location(Session& session, LinuxHost& host) {
  auto pair = location_to_save(session);
  if (!pair || pair == host.last_saved_location) return;
  if (auto w = core::write_state_file(host.state_dir, kLastLocationName, encode_saved_location(*pair)); !w) {
    QORV_DEBUG(kRunnerTarget, "writing the last location failed", {"error", w.error().message()});
    return;
  }
  host.last_saved_location = std::move(pair);
}

void runner_pass(Session& session, LinuxHost& host) {
  bool network_changed = false;
  std::optional<bool> wifi_trusted;
  for (auto& msg : host.watch.rx.drain()) {
    if (auto* u = std::get_if<hostnet::UnderlayRoute>(&msg.news)) {
      host.underlay_up = u->fresh ? 1 : 0;
      network_changed = true;
    } else if (auto* w = std::get_if<hostnet::WifiChange>(&msg.news)) {
      wifi_trusted = w->trusted;
    }
  }
  if (network_changed) {
    refresh_underlay(host);
    const Phase k = session.phase.kind;
    const bool mesh_runs = host.mesh_record.slot && host.mesh_record.slot->running();
    if (mesh_runs) host.mesh_record.slot->network_changed();
    // No session roams the device the mesh keeps open: the mesh's peers
    // need fresh sockets on the new network all the same.
    if (!phase_is_connected_family(k) && mesh_runs && host.device.open()) (void)link_change(host);
    if (phase_is_connected_family(k)) {
      if (k != Phase::Reasserting) {
        session.phase = SessionPhase::of(Phase::Reasserting);
        publish_session_state(session, host);
      }
      // The wait restarts from before the roam: the handshake the roam
      // starts may be answered before link_change() returns.
      const core::MonoTime roam_started = host.clock->monotonic();
      bool roamed = true;
      if (host.device.open()) {
        if (auto code = link_change(host)) {
          auto settings = held_settings(host);
          teardown(session, host, settings ? std::optional(*settings) : std::nullopt);
          session_failed(session, host, *code);
          roamed = false;
        }
      }
      if (roamed) {
        roam_carrier_network(session, host, host.clock->unix_seconds());
        hold_carrier_link(session, host, host.underlay_up == 0);
        session.connected_at = roam_started;
        session.handshake_wait.after_link_change = session.live.has_value();
        if (session.live) session.live->mtu_suspected_at.reset();
      }
    } else if (k != Phase::Idle && session.retry.location) {
      session.retry.at = host.clock->unix_seconds();
    }
    if (access::AccessStack* stack = access::stack_or_none(host.access.get()))
      stack->network_changed(host.underlay ? std::optional(network_key_of(host.underlay)) : std::nullopt);
  }
  if (wifi_trusted && !session.retry.location) {
    auto settings = held_settings(host);
    if (!settings) return;
    if (session.phase.kind != Phase::Idle) return;
    proto::OnDemand mode = settings->kill_switch ? proto::OnDemand::always : settings->on_demand;
    bool start = mode == proto::OnDemand::always || (mode == proto::OnDemand::untrusted_wifi && !*wifi_trusted);
    if (start && session.target_location) session.on_demand_due = true;
  }
}

vouchers::Supply voucher_supply(const LinuxHost& host) {
  vouchers::Supply supply;
  supply.clock = host.clock;
  supply.stopping = host.stopping->load();
  supply.cancel = host.connect_cancel;
  supply.mint = host.mint_voucher;
  if (host.catalogue_in_use) supply.epochs = &host.catalogue_in_use->epochs;
  return supply;
}

void voucher_pass(LinuxHost& host, bool mesh_keys_shown) {
  const vouchers::Supply supply = voucher_supply(host);
  if (!vouchers::mesh_credential_due(supply, *host.mesh_record.credential, mesh_keys_shown,
                                     host.vouchers.mesh_credential_refresh_at))
    return;
  wait_on_backend(host, [&] { vouchers::refresh_vouchers(host.vouchers, supply); });
}

void full_pass(const RunnerHandle& runner) {
  Session& session = runner->session;
  LinuxHost& host = runner->host;
  // A connect waiting on the backend owns the session and its vouchers: the
  // pass leaves them to it and does only what the network and the mesh need.
  const bool connect_waits = host.connect_wait->pending();
  if (!connect_waits) apply_pending_account_wipe(session, host);
  runner_pass(session, host);
  network_snapshot(host);
  if (!connect_waits) session_pass(session, host);
  mesh_pass(host, runner);
  write_last_location(session, host);
}

namespace {

// One turn of the timing loop: the wait for the deadline or a wake, then
// the pass it calls for and the connects the pass left due.
void timing_turn(const RunnerHandle& handle, const std::atomic<bool>& stop, core::Receiver<Wake>& wake,
                 const core::Clock& clock, core::MonoTime& deadline) {
  Runner& runner = *handle;
  auto left = deadline - clock.monotonic();
  auto got = left > decltype(left)::zero() ? wake.recv_for(left) : wake.try_recv();
  if (!got && got.error() == core::RecvError::closed) {
    // No sender left: only the clock drives the loop now.
    left = deadline - clock.monotonic();
    if (left > decltype(left)::zero()) std::this_thread::sleep_for(left);
  }
  {
    auto lock = lock_runner(runner);
    if (!stop.load()) {
      if (got) runner_pass(runner.session, runner.host);
      else full_pass(handle);
      publish_state(runner.session, runner.host);
    }
  }
  {
    // The connects a pass left due run in a lock scope of their own, so
    // requests get the lock between the pass and the connect.
    auto lock = lock_runner(runner);
    if (!stop.load() && !runner.host.connect_wait->pending()) {
      connect_due(runner.session, runner.host, !got);
      publish_state(runner.session, runner.host);
    }
  }
  if (!got) deadline = clock.monotonic() + std::chrono::seconds(1);
}

}  // namespace

void session_timing_loop(RunnerHandle runner, std::shared_ptr<std::atomic<bool>> stop, core::Receiver<Wake> wake,
                         const core::Clock& clock) {
  auto deadline = clock.monotonic() + std::chrono::seconds(1);
  while (!stop->load()) {
    // A turn that throws is logged and the next one runs: this thread is
    // what renews, checks and publishes the session, so it must not end
    // while the daemon answers from what it last published. The failed
    // turn's second is waited out first, so a fault that stays does not
    // spin the thread.
    if (!log::run_pass("session timing", [&] { timing_turn(runner, *stop, wake, clock, deadline); }))
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void connect_due(Session& session, LinuxHost& host, bool after_full_pass) {
  if (std::exchange(session.on_demand_due, false) && session.phase.kind == Phase::Idle && session.target_location)
    (void)run_connect(session, host, *session.target_location, session.target_hops);
  const std::int64_t now = host.clock->unix_seconds();
  if (retry_due(session, now)) step_session(session, host, now);
  // The mesh credential's refresh may mint a voucher: a backend exchange,
  // so it runs here and not in the pass.
  if (after_full_pass) voucher_pass(host, host.mesh_record.status->read().flag == mesh::MeshStatusFlag::on);
  session_upkeep(session, host, now);
}

void kick(RunnerHandle runner, std::shared_ptr<std::atomic<bool>> stop) {
  auto lock = lock_runner(*runner);
  runner->host.connect_wait->await_end();
  if (!stop->load()) {
    step_session(runner->session, runner->host, runner->host.clock->unix_seconds());
    publish_state(runner->session, runner->host);
  }
}

}  // namespace qorv::service::session
