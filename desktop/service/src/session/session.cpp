/*
 * Moves the session between phases, publishes each move, and applies and takes back the host
 * changes a connect made. publish_session_state logs the up and down edges, sets the lock-free
 * live flag and emits the state event. The firewall record in HostState is read and written under
 * its mutex. set_kill_switch, restore_routes, restore_session_dns and recover_firewall also hold
 * apply_mu for their whole run, which serialises them against each other. teardown walks
 * AppliedSteps last first through unwind, sparing a leading firewall step when the settings want
 * the idle kill switch; the resume, recovery and stop helpers set the guard and kill-switch tables
 * around a restart.
 */
#include "session/session.hpp"

#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-qlink/driver.hpp"
#include "quorvane-log/log.hpp"
#include "session/push_channel.hpp"
#include "session/settings.hpp"
#include "session/upkeep.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kSessionTarget = "qorv_service::session";
constexpr std::string_view kEffectsTarget = "qorv_service::session::linux::effects";
constexpr std::string_view kResumeTarget = "qorv_service::session::resume";
constexpr std::string_view kSessionRecoveryTarget = "qorv_service::session::linux::recovery";
// The firewall steps of the start and of the stop log where those paths log.
constexpr std::string_view kStartFirewallTarget = "qorv_service::session::linux::start";
constexpr std::string_view kStopFirewallTarget = "qorv_service::session::linux::handle";

bool is_live_phase(Phase k) { return !phase_is_resting(k); }

std::string_view phase_name(Phase k) {
  // Indexed by the enum's numeric value, so the order here follows the order of the kinds; a value
  // past the end reads "?".
  static constexpr std::string_view names[] = {"Idle",     "Preparing", "Authorizing", "Handshaking",
                                               "Connected", "Reasserting", "Degraded", "Blocked",
                                               "Revoked",  "Failed",    "Stopping"};
  auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : "?";
}
}  // namespace

std::string_view effect_step_name(EffectStep step) {
  switch (step) {
    case EffectStep::Firewall:
      return "Firewall";
    case EffectStep::Adapter:
      return "Adapter";
    case EffectStep::Device:
      return "Device";
    case EffectStep::Routes:
      return "Routes";
    case EffectStep::Dns:
      return "Dns";
    case EffectStep::Watchers:
      return "Watchers";
  }
  // Reached only for a value outside the enum, since every named step returns above.
  return "?";
}

std::string_view effect_step_remedy(EffectStep step) {
  switch (step) {
    case EffectStep::Firewall:
      return "qorvctl firewall reset";
    case EffectStep::Adapter:
    case EffectStep::Device:
      return "qorvctl adapter remove";
    case EffectStep::Routes:
      return "qorvctl routes reset";
    case EffectStep::Dns:
      return "qorvctl dns reset";
    case EffectStep::Watchers:
      // Watchers change nothing on the host that a command could undo, so the remedy is empty and
      // the log line carries no command.
      return "";
  }
  return "";
}

std::string phase_debug(const SessionPhase& phase) {
  std::string out(phase_name(phase.kind));
  // Only phases that carry a reason code get the parenthesised suffix; a plain Idle stays "Idle".
  if (phase.has_code()) {
    out += '(';
    out += proto::reason_code_name(phase.code);
    out += ')';
  }
  return out;
}

bool phase_is_resting(Phase k) { return k == Phase::Idle || k == Phase::Revoked || k == Phase::Failed; }
bool phase_is_settled(Phase k) {
  return k == Phase::Connected || k == Phase::Degraded || k == Phase::Blocked || k == Phase::Revoked ||
         k == Phase::Failed;
}
bool phase_is_connected_family(Phase k) {
  return k == Phase::Connected || k == Phase::Reasserting || k == Phase::Degraded || k == Phase::Blocked;
}

std::expected<void, PhaseTransitionError> begin_connect(Session& session) {
  // A failed transition leaves the phase untouched and reports where it was, e.g. a begin_connect
  // while Connected returns {"begin_connect", Connected}.
  if (!phase_is_resting(session.phase.kind)) return std::unexpected(PhaseTransitionError{"begin_connect", session.phase});
  session.phase = SessionPhase::of(Phase::Preparing);
  return {};
}

std::expected<void, PhaseTransitionError> teardown_complete(Session& session) {
  if (session.phase.kind != Phase::Stopping)
    return std::unexpected(PhaseTransitionError{"teardown_complete", session.phase});
  session.phase = SessionPhase::of(Phase::Idle);
  return {};
}

void hold_settings(LinuxHost& host, const std::expected<proto::TunnelSettings, ReasonCode>& loaded) {
  // A successful read also clears an earlier error, so held_settings answers with the settings
  // again after the file is mended.
  if (loaded) {
    host.settings = *loaded;
    host.settings_error.reset();
  } else {
    host.settings = fail_closed_settings();
    host.settings_error = loaded.error();
  }
}

std::expected<proto::TunnelSettings, ReasonCode> held_settings(const LinuxHost& host) {
  // The error wins over the stored fail-closed settings, so a settings read reports the failure
  // rather than those placeholders.
  if (host.settings_error) return std::unexpected(*host.settings_error);
  return host.settings;
}

Runner::~Runner() {
  // The network watcher is stopped before the integrity worker and watcher.
  stop_network_watcher(host);
  stop_integrity_worker(host);
}

std::unique_lock<std::mutex> lock_runner(Runner& runner) { return std::unique_lock<std::mutex>(runner.mu); }


namespace {
// One line when a session comes up and one when it ends, whatever moved it
// there: where it went and why it ended (a reconnect in place ends the
// session "reconnecting" and connects a new one).
void log_session_edge(Session& session) {
  const Phase k = session.phase.kind;
  // Reasserting is not counted as up: Connected, Reasserting, Connected logs one "connected" line,
  // since logged_up_at is still set the second time.
  const bool up = k == Phase::Connected || k == Phase::Degraded || k == Phase::Blocked;
  if (up && !session.logged_up_at) {
    std::string location = session.live ? session.live->location_id : std::string();
    const std::string state = proto::phase_text(session.phase);
    if (session.live && session.live->exit_city)
      QORV_INFO(kSessionTarget, "session connected", {"location", location}, {"city", *session.live->exit_city},
                {"state", state});
    else
      QORV_INFO(kSessionTarget, "session connected", {"location", location}, {"state", state});
    session.logged_up_at = std::move(location);
  } else if (phase_is_resting(k) && session.logged_up_at) {
    // Revoked and Failed end with their reason code's text; Idle ends "reconnecting" when a
    // planned retry follows the stop, else "disconnected".
    const std::string_view reason = k != Phase::Idle           ? proto::reason_code_text(session.phase.code)
                                    : session.stopping_to_retry ? "reconnecting"
                                                                : "disconnected";
    QORV_INFO(kSessionTarget, "session ended", {"location", *session.logged_up_at}, {"reason", reason});
    session.logged_up_at.reset();
  }
}
}  // namespace

void publish_session_state(Session& session, const LinuxHost& host) {
  log_session_edge(session);
  const Phase k = session.phase.kind;
  // Release order pairs with acquire loads on control threads that read the flag without the
  // Runner lock.
  host.session_live->store(is_live_phase(k), std::memory_order_release);
  // A settled phase means the switch away from the earlier target is over, so the earlier target
  // is forgotten.
  if (phase_is_settled(k)) session.previous_target.reset();
  if (k == Phase::Failed || k == Phase::Blocked)
    road_rotation_notice(session, host, session.phase.code, host.clock->unix_seconds());
  publish_state(session, host);
  host.publish(proto::ServiceEvent(proto::service_event::State{session.phase}));
}

void session_failed(Session& session, LinuxHost& host, ReasonCode code) {
  QORV_ERROR(kSessionTarget, "session failed", {"code", proto::reason_code_text(code)},
             {"state", phase_debug(session.phase)});
  // The failure is logged even when the phase does not change; an existing Revoked or Failed keeps
  // its first code and no new event is published.
  if (session.phase.kind == Phase::Revoked || session.phase.kind == Phase::Failed) return;
  session.phase = SessionPhase::with_code(Phase::Failed, code);
  publish_session_state(session, host);
}

void stop_session(Session& session, LinuxHost& host, const std::optional<proto::TunnelSettings>& settings) {
  // An Idle session stays Idle: it is published once, torn down, and teardown_complete then fails
  // (not Stopping), so no second publish follows.
  if (session.phase.kind != Phase::Idle && session.phase.kind != Phase::Stopping)
    session.phase = SessionPhase::of(Phase::Stopping);
  publish_session_state(session, host);
  teardown(session, host, settings);
  if (teardown_complete(session)) publish_session_state(session, host);
}

namespace {
// The firewall record's writes: each change under the record's lock.
template <typename Change>
void write_firewall(HostState& hs, Change change) {
  // Each change takes the record's mutex for itself, so callers must not already hold hs.mu.
  std::lock_guard l(hs.mu);
  change(hs.firewall);
}
}  // namespace

FirewallRecord read_firewall(const LinuxHost& host) {
  std::lock_guard l(host.host_state->mu);
  return host.host_state->firewall;
}

bool AppliedSteps::holds(EffectStep step) const {
  // A linear scan; the list holds at most a few steps.
  return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
}

std::optional<EffectStep> AppliedSteps::take_last() {
  // Returns none on an empty list, which ends the unwind loop.
  if (steps_.empty()) return std::nullopt;
  const EffectStep step = steps_.back();
  steps_.pop_back();
  return step;
}

KillSwitchMode idle_kill_switch_mode(const proto::TunnelSettings& settings) {
  // With the kill switch off the settings' LAN and IPv6 exceptions play no part.
  if (!settings.kill_switch) return KillSwitchOpen{};
  return KillSwitchIdle{settings.allow_local_network, settings.block_ipv6};
}

std::expected<void, ReasonCode> set_kill_switch(LinuxHost& host, const KillSwitchMode& mode) {
  HostState& hs = *host.host_state;
  // apply_mu is held across the whole change while read_firewall and write_firewall take hs.mu
  // only briefly for each read or write.
  std::lock_guard applying(hs.apply_mu);
  const FirewallRecord held = read_firewall(host);
  if (std::holds_alternative<KillSwitchOpen>(mode)) {
    // A stop that keeps the kill-switch table for a restart only marks it disarmed here; the table
    // itself stays.
    if (held.hold_kill_switch_at_stop) {
      write_firewall(hs, [](FirewallRecord& r) { r.armed = false; });
      return {};
    }
    if (auto r = host.net->disarm_kill_switch(); !r) {
      QORV_ERROR(kEffectsTarget, "opening the kill switch failed", {"error", r.error().text()});
      return std::unexpected(ReasonCode::NeWfpInitFailed);
    }
    write_firewall(hs, [](FirewallRecord& r) { r.mode = KillSwitchOpen{}; });
    // A guard kept for a restart stays with its boot marker; otherwise the guard goes, and a
    // marker that cannot be removed is only logged.
    if (!held.hold_guard_at_stop) {
      if (auto r = host.net->remove_guard_table(); !r) {
        QORV_ERROR(kEffectsTarget, "removing the guard failed", {"error", r.error().text()});
        return std::unexpected(ReasonCode::NeWfpInitFailed);
      }
      write_firewall(hs, [](FirewallRecord& r) { r.guard_applied = false; });
      if (auto r = host.net->remove_boot_guard_marker(host.state_dir); !r)
        QORV_ERROR(kEffectsTarget, "removing the boot-guard marker failed", {"error", r.error().text()});
    }
    write_firewall(hs, [](FirewallRecord& r) { r.armed = false; });
    return {};
  }
  if (auto r = host.net->arm_kill_switch(mode, read_exit_serving(hs)); !r) {
    QORV_ERROR(kEffectsTarget, "arming the kill switch failed", {"error", r.error().text()});
    return std::unexpected(ReasonCode::NeWfpInitFailed);
  }
  // The record is written only after the arm succeeded; a failed arm leaves the earlier mode,
  // guard and armed flags as they were.
  write_firewall(hs, [&mode](FirewallRecord& r) {
    r.mode = mode;
    r.guard_applied = false;
    r.armed = true;
  });
  // The guard is removed only after the kill switch is armed, so one of the two tables is in place
  // throughout; a failed removal is logged and the arm still counts.
  if (auto r = host.net->remove_guard_table(); !r)
    QORV_ERROR(kEffectsTarget, "removing the guard after arming failed", {"error", r.error().text()});
  if (auto w = core::write_state_file(host.state_dir, "boot-guard", std::string_view{}); !w)
    QORV_ERROR(kEffectsTarget, "writing the boot-guard marker failed", {"error", w.error().message()});
  return {};
}

namespace {
void log_unwind_failure(EffectStep step, ReasonCode code) {
  QORV_ERROR(kEffectsTarget, "unwind step failed; continuing", {"step", effect_step_name(step)},
             {"code", proto::reason_code_text(code)}, {"remedy", effect_step_remedy(step)});
}

// The unwind of the applied steps, last first. No step stops it: a failure
// is logged with the command that undoes the step by hand.
void unwind(Session& session, LinuxHost& host, const proto::TunnelSettings& settings) {
  // rearm asks, after every step is taken, for the firewall step to be put back as the only step,
  // since the idle kill switch now holds the machine.
  const bool rearm = settings.kill_switch;
  bool rearmed_idle = false;
  while (auto taken = host.applied.take_last()) {
    const EffectStep step = *taken;
    switch (step) {
      case EffectStep::Watchers:
        unregister_network_watch(host);
        break;
      case EffectStep::Dns:
        if (auto r = restore_session_dns(host); !r) log_unwind_failure(step, r.error());
        break;
      case EffectStep::Routes:
        if (auto r = restore_routes(host); !r) log_unwind_failure(step, r.error());
        break;
      case EffectStep::Device:
        // The road driver is stopped before the engine's peers are cleared; only a SetRequest
        // failure is worth a warning.
        detach_carrier(host);
        if (auto r = clear_engine_peers(*host.tunnel_engine);
            !r && r.error().kind == quantum::device::DeviceErrorKind::SetRequest)
          QORV_WARN(kEffectsTarget, "clearing peers failed", {"errno", r.error().os_error});
        host.net->set_bypass_active(false);
        break;
      case EffectStep::Adapter:
        detach_carrier(host);
        // The mesh keeps an open device, and its own record notes the device as opened so that a
        // later mesh withdrawal closes it.
        if (host.mesh_record.running && host.device.open()) {
          // The mesh keeps the device; only the session's addresses go.
          host.net->flush_tunnel_addresses();
          host.device.held_by_mesh();
          host.mesh_record.os.device_opened = true;  // withdrawing the mesh now closes it
          mesh_effects_update(host, std::nullopt);
          mesh_effects_commit_pending(host);
          break;
        }
        host.net->close_tunnel();
        host.device.closed();
        break;
      case EffectStep::Firewall: {
        if (auto r = set_kill_switch(host, idle_kill_switch_mode(settings)); !r) {
          log_unwind_failure(step, r.error());
          // The firewall is still armed: keep the step so a later unwind retries.
          if (!rearm) host.applied.firewall_beneath();
        }
        // Set whether or not the re-arm worked, so with rearm the step list ends as the firewall
        // alone.
        if (rearm) rearmed_idle = true;
        break;
      }
    }
  }
  if (rearmed_idle) host.applied.firewall_alone();
  // Every session starts good.
  session.health = HealthTrack{};
  session.truth.reset();
  session.connected_at.reset();
  session.handshake_wait.after_link_change = false;
  stop_push_channel(host);
  // Called again after the loop so the carrier goes even when no Device or Adapter step was
  // recorded; a second call is a no-op.
  detach_carrier(host);
  host.device.unaddressed();
  if (session.live) {
    vouchers::forget_session_vouchers(host.vouchers.ring, session.live->session_pub);
    // An empty location id keeps the previous served location rather than overwriting it.
    if (!session.live->location_id.empty()) session.served_location = session.live->location_id;
    session.live.reset();
  }
}
}  // namespace

void detach_carrier(LinuxHost& host) {
  // The pointer is nulled before shutdown, so repeated calls shut the driver down once.
  if (auto driver = std::exchange(host.carrier, nullptr)) driver->shutdown();
}

void unregister_network_watch(LinuxHost& host) {
  hostnet::set_watched_endpoint(*host.watch.endpoint, std::nullopt);
}

std::expected<void, ReasonCode> restore_routes(LinuxHost& host) {
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    // The plan and underlay are forgotten before clearing, so even a failed clear leaves the
    // record saying nothing is planned.
    hs.route_plan.reset();
    hs.underlay.reset();
  }
  if (auto r = host.net->clear_routes(); !r) {
    QORV_ERROR(kEffectsTarget, "restoring routes failed", {"error", r.error().text()});
    return std::unexpected(ReasonCode::NeConfigStale);
  }
  return {};
}

std::expected<void, ReasonCode> restore_session_dns(LinuxHost& host) {
  // The mesh's DNS plan is dropped and the mesh effects recomputed before the session DNS is
  // restored.
  host.mesh_record.os.dns_plan.reset();
  mesh_effects_update(host, std::nullopt);
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    hs.dns_applied = false;
  }
  if (auto r = host.net->restore_dns(host.state_dir); !r) {
    QORV_ERROR(kEffectsTarget, "restoring DNS failed", {"error", r.error().text()});
    return std::unexpected(ReasonCode::NeSettingsRejected);
  }
  return {};
}

void teardown(Session& session, LinuxHost& host, const std::optional<proto::TunnelSettings>& given) {
  // The firewall is spared only when it is the first step and the settings are absent or want the
  // kill switch; e.g. {Firewall, Adapter, Device, Routes} with kill_switch on unwinds Routes,
  // Device, Adapter and keeps Firewall.
  const bool keep_firewall = host.applied.firewall_first() && (!given || given->kill_switch);
  if (!keep_firewall) {
    // Without settings the unwind goes by the held ones (fail-closed when
    // they could not be read).
    unwind(session, host, given ? *given : host.settings);
    return;
  }
  // The firewall step stays out of the unwind: the machine is never open
  // between the tunnel going and the idle baseline coming.
  host.applied.drop_first();
  // Default settings are passed because the firewall step was dropped above, so the unwind never
  // reaches the Firewall case.
  unwind(session, host, proto::TunnelSettings{});
  host.applied.firewall_alone();
  // Without settings the firewall stays as it is (a connect replacing the
  // session sets it next).
  if (!given) return;
  const proto::TunnelSettings& settings = *given;
  if (auto r = set_kill_switch(host, idle_kill_switch_mode(settings)); !r)
    QORV_ERROR(kEffectsTarget, "re-arming the firewall baseline failed", {"code", proto::reason_code_text(r.error())});
}

void begin_disconnect(Session& session, LinuxHost& host, bool end_resting) {
  session.retry.call_off();
  session.requested_location.reset();
  session.hop_override.reset();
  session.previous_target.reset();
  session.better.reset();
  // A user's disconnect ends a failed or revoked session too, unless
  // unreadable settings keep the machine closed: that failure stands until
  // the settings are mended. At a stop it stands as well.
  const Phase k = session.phase.kind;
  const bool resting = k == Phase::Failed || k == Phase::Revoked;
  // A failed or revoked session stands when unreadable settings keep the machine closed, or at a
  // stop (end_resting false); then no Stopping phase is published.
  const bool stands = resting && (host.settings_error || !end_resting);
  const bool active = k != Phase::Idle && k != Phase::Stopping && !stands;
  // Nothing to take back and no phase to move: an Idle session with no applied steps returns at
  // once.
  if (host.applied.empty() && !active) return;
  if (active) {
    session.phase = SessionPhase::of(Phase::Stopping);
    publish_session_state(session, host);
  }
  // The held settings are used even when they are the fail-closed ones, which keeps an armed idle
  // kill switch in place.
  teardown(session, host, host.settings);
  // Only a phase moved to Stopping above becomes Idle; a standing Failed or Revoked phase keeps
  // its code.
  if (session.phase.kind == Phase::Stopping) (void)teardown_complete(session);
  if (active) publish_session_state(session, host);
}

void settle_resume_firewall(LinuxHost& host, const proto::TunnelSettings& settings) {
  if (settings.kill_switch) {
    if (auto r = set_kill_switch(host, idle_kill_switch_mode(settings)); !r)
      QORV_ERROR(kResumeTarget, "re-arming the kept baseline failed; the kept guard still blocks",
                 {"code", proto::reason_code_text(r.error())});
    // The firewall step is recorded whether or not the re-arm worked, so the idle kill switch is
    // the first step either way.
    host.applied.made(EffectStep::Firewall);
    return;
  }
  if (auto r = set_kill_switch(host, KillSwitchOpen{}); !r) {
    QORV_ERROR(kResumeTarget, "opening the firewall for the resume failed; a Disconnect retries it",
               {"code", proto::reason_code_text(r.error())});
    // Recorded only on failure: an opened firewall needs no take-back, but a still-armed one must
    // be opened by the next unwind.
    host.applied.made(EffectStep::Firewall);
  }
}

std::expected<void, ReasonCode> recover_firewall(LinuxHost& host) {
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  if (read_firewall(host).guard_for_resume) {
    // When the guard cannot go in the kill-switch tables are left alone, and the record is marked
    // armed as the machine is still held.
    if (auto g = host.net->apply_guard_table(); !g) {
      QORV_ERROR(kSessionRecoveryTarget, "applying the guard for the resume failed; any kill-switch table stays",
                 {"error", g.error().text()});
    } else {
      write_firewall(hs, [](FirewallRecord& r) { r.guard_applied = true; });
      // The kill switch is cleared only once the guard holds, so the machine stays blocked through
      // the change.
      if (auto d = host.net->disarm_kill_switch(); !d) {
        QORV_ERROR(kSessionRecoveryTarget, "clearing the kill switch failed", {"error", d.error().text()});
        write_firewall(hs, [](FirewallRecord& r) { r.armed = true; });
        return std::unexpected(ReasonCode::NeWfpInitFailed);
      }
    }
    write_firewall(hs, [](FirewallRecord& r) { r.armed = true; });
    return {};
  }
  // Without a kept guard every table of ours is removed and the outcome logged.
  auto r = reset_firewall(host);
  if (!r) {
    QORV_ERROR(kSessionRecoveryTarget, "clearing our firewall state failed", {"error", r.error().text()});
    return std::unexpected(ReasonCode::NeWfpInitFailed);
  }
  QORV_INFO(kSessionRecoveryTarget, "firewall recovery", {"outcome", r->debug()});
  return {};
}

void keep_guard_for_resume(LinuxHost& host, bool keep) {
  // Only flags the record; recover_firewall acts on it later.
  write_firewall(*host.host_state, [keep](FirewallRecord& r) { r.guard_for_resume = keep; });
}

void remove_guard_at_start(LinuxHost& host) {
  // The record says the guard is gone only when its removal succeeded; the marker removal is tried
  // either way.
  if (auto r = host.net->remove_guard_table(); !r)
    QORV_ERROR(kStartFirewallTarget, "removing the guard failed", {"error", r.error().text()});
  else
    write_firewall(*host.host_state, [](FirewallRecord& r) { r.guard_applied = false; });
  if (auto r = host.net->remove_boot_guard_marker(host.state_dir); !r)
    QORV_ERROR(kStartFirewallTarget, "removing the boot-guard marker failed", {"error", r.error().text()});
}

std::expected<hostnet::RecoveryOutcome, HostNetError> reset_firewall(LinuxHost& host) {
  auto r = host.net->reset_firewall_tables(host.state_dir);
  // A failed reset leaves the record as it was, since the tables may still be in place.
  if (r)
    write_firewall(*host.host_state, [](FirewallRecord& f) {
      f.guard_applied = false;
      f.mode = KillSwitchOpen{};
      f.armed = false;
    });
  return r;
}

void settle_firewall_at_stop(LinuxHost& host, bool guard_wanted) {
  HostState& hs = *host.host_state;
  if (guard_wanted) {
    // The guard is applied with hs.mu held and the record written directly, so write_firewall is
    // not used inside this block.
    std::lock_guard l(hs.mu);
    if (auto g = host.net->apply_guard_table()) {
      hs.firewall.guard_applied = true;
    } else {
      QORV_ERROR(kStopFirewallTarget, "applying the guard failed; the kill-switch table stays instead",
                 {"code", proto::reason_code_text(proto::ReasonCode::NeWfpInitFailed)});
      // The kill-switch table is kept instead, so the open below only clears the armed flag rather
      // than disarming.
      hs.firewall.hold_kill_switch_at_stop = true;
    }
  }
  write_firewall(hs, [guard_wanted](FirewallRecord& r) { r.hold_guard_at_stop = guard_wanted; });
  // With the holds set, set_kill_switch opening the firewall removes only what neither hold keeps:
  // e.g. guard_wanted with the guard applied disarms the kill switch but leaves the guard.
  if (read_firewall(host).armed) {
    if (auto r = set_kill_switch(host, KillSwitchOpen{}); !r)
      QORV_ERROR(kStopFirewallTarget, "opening the firewall at stop failed", {"code", proto::reason_code_text(r.error())});
  }
  // Behind a kept guard the record ends disarmed, whatever the open above did.
  if (guard_wanted) write_firewall(hs, [](FirewallRecord& r) { r.armed = false; });
}

void refresh_underlay(LinuxHost& host) {
  std::optional<core::IpAddress> endpoint;
  {
    // The endpoint is copied under the cell's lock and the lookup runs after releasing it; with no
    // endpoint the lookup is asked with none.
    std::lock_guard lock(host.watch.endpoint->mu);
    if (host.watch.endpoint->endpoint) endpoint = host.watch.endpoint->endpoint->address;
  }
  if (auto route = host.net->lookup_underlay(endpoint)) host.underlay = std::move(route);
}

void stop_network_watcher(LinuxHost& host) {
  // Stopped before the pointer is reset, so a second call finds nothing and does nothing.
  if (host.watch.watcher) {
    host.watch.watcher->stop();
    host.watch.watcher.reset();
  }
}

void stop_integrity_worker(LinuxHost& host) {
  if (host.integrity_worker) {
    host.integrity_worker->stop();
    host.integrity_worker.reset();
  }
  if (host.integrity_watcher) {
    host.integrity_watcher->stop();
    host.integrity_watcher.reset();
  }
}

}  // namespace qorv::service::session
