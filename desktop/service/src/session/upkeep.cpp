/*
 * Keeps a running session in step with its tunnel engine once per pass, and schedules and runs the
 * connect retries. session_pass acts on push frames first, then device loss, then the handshake
 * wait, the MTU check, the health verdict and the carrier ladder trigger. It publishes the phase
 * once at the end, only when it changed. A wait that ends without a handshake tears the session
 * down, reconnects in place or hands over to the carrier ladder. Retries are planned through
 * session.retry, and step_session later runs the connect and plans the next try with a jittered
 * delay. Notices about told ladder steps and an exhausted CDN allowance are also raised here.
 */
#include "session/upkeep.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "access/catalog_store.hpp"
#include "access/system_resolver.hpp"
#include "qorv-client/lookups.hpp"
#include "quorvane-log/log.hpp"
#include "session/carrier_ladder.hpp"
#include "session/carrier_memory.hpp"
#include "session/connect.hpp"
#include "session/device_loss.hpp"
#include "session/settings.hpp"
#include "session/smart_location.hpp"
#include "session/timing.hpp"
#include "session/truth.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kTickTarget = "qorv_service::session::tick";
constexpr std::string_view kDeviceTarget = "qorv_service::tunnel::device";
constexpr std::string_view kResumeTarget = "qorv_service::session::resume";
constexpr std::string_view kRetryTarget = "qorv_service::session::retry";

using namespace std::chrono_literals;

using core::saturating_add;
using core::saturating_sub;
using quantum::device::DeviceErrorKind;

void clear_tunnel_peers(LinuxHost& host) {
  // Only a refused set request is logged; any other error kind, such as no open device, passes
  // silently.
  if (auto r = clear_engine_peers(*host.tunnel_engine); !r && r.error().kind == DeviceErrorKind::SetRequest)
    QORV_WARN(kDeviceTarget, "clearing peers failed", {"errno", r.error().os_error});
}

// Sends `count` liveness probes from the tunnel address to the first DNS
// server; false when the addresses are not known.
bool send_liveness_probes(const LinuxHost& host, const LiveSession& live, int count) {
  // Each probe is one configuration line, "liveness_probe=<source>,<destination>,53". The loop
  // stops early if the device closes, and the result is true even when the engine declines some of
  // the probes.
  if (!live.probe_source || !live.probe_destination) return false;
  const std::string line = "liveness_probe=" + live.probe_source->to_string() + "," +
                           live.probe_destination->to_string() + ",53\n";
  for (int i = 0; i < count && host.device.open(); ++i)
    if (auto r = host.tunnel_engine->set_engine_config(line); !r && r.error().kind == DeviceErrorKind::SetRequest)
      QORV_DEBUG(kDeviceTarget, "the datapath declined a liveness probe", {"errno", r.error().os_error});
  return true;
}

// The end of a wait that saw no handshake.
void handshake_outcome(Session& session, LinuxHost& host, ReasonCode code) {
  // The ladder record is copied out before teardown and session_failed act on the session.
  std::optional<CarrierLadderRecord> record;
  if (session.live) record = session.live->ladder;
  auto settings = held_settings(host);
  teardown(session, host, settings ? *settings : fail_closed_settings());
  session_failed(session, host, code);
  const std::int64_t now = host.clock->unix_seconds();
  // A planned retry with origin 0, as reconnect_in_place plans it, only has its next try pushed
  // back by the retry delay, and the ladder does not run.
  if (session.retry.location && session.retry.origin == 0) {
    session.retry.at = saturating_add(now, retry_delay(session.retry.attempt));
    return;
  }
  // Sources in order: the live session's ladder, then the carried ladder, which is taken and
  // cleared, then a fresh record.
  if (!record) record = std::exchange(session.carrier_choice.carried_ladder, std::nullopt);
  // No live session stood behind this try: its record carries no smart
  // choice.
  if (!record)
    record = fresh_ladder_record(
        LadderGrounds{false, session.carrier_choice.remembered, session.carrier_choice.cdn_refused, false,
                      host.carrier_allowance->get()},
        now);
  run_ladder(session, host, std::move(*record), LadderReason::ConnectFailed, now);
}

// The engine learns which dial works on this network; what it learned is
// saved when it changed, and kept as seen either way.
void keep_dial_memory(LinuxHost& host, const std::optional<std::string>& value) {
  // The value is marked as kept even when saving fails, so a failed save is tried again only once
  // the engine reports a different value.
  if (!value || value == host.engine_readings.dial_memory_kept) return;
  if (auto saved = save_dial_memory(host.state_dir, *value); !saved)
    QORV_WARN(kTickTarget, "saving dial memory failed", {"error", saved.error().message()});
  host.engine_readings.dial_memory_kept = value;
}

void read_road_flags(EngineRoads& roads, const quantum::device::PeerStatus& peer) {
  auto current_is = [&](std::string_view road) {
    return std::any_of(peer.qlink.begin(), peer.qlink.end(),
                       [&](const auto& line) { return line.first == "qlink_current" && line.second == road; });
  };
  // With no qlink lines, transit is inferred from a "relay" path type and CDN stays false.
  // Otherwise both come from a qlink_current line that names the road.
  roads.on_transit = peer.qlink.empty() ? peer.path_type == "relay" : current_is("transit");
  roads.on_cdn = current_is("cdn");
  // The engine names the port it sends to now "active_remote_port".
  roads.remote_port = peer.live_remote_port ? peer.live_remote_port : peer.active_remote_port;
  // PQ state stays off when the engine gives none or the JSON does not read as a PqState.
  roads.pq_state = proto::PqState::off;
  if (peer.pq_state)
    if (auto pq = proto::Codec<proto::PqState>::read(core::Json(*peer.pq_state))) roads.pq_state = *pq;
}

// Whether the cached verified catalogue lacks `location` altogether.
bool location_unknown(const LinuxHost& host, const std::string& location) {
  auto held = access::held_catalog(host.state_dir);
  // False when no catalogue is held, so a missing cache never makes a location count as unknown.
  return held && !client::catalog_find_location((*held)->catalog.locations, location);
}

// Whether the tunnel interface carries the live session's MTU: the
// engine's ladder may lower the MTU in force, and anyone may set the
// interface's.
void follow_tunnel_mtu(Session& session, LinuxHost& host) {
  if (!session.live) return;
  const auto mtu = host.device.open() ? host.net->tunnel_mtu() : std::nullopt;
  // False when the device is closed or the interface MTU cannot be read, because an empty optional
  // never equals the session's MTU.
  session.live->mtu_applied = mtu == session.live->mtu;
}

bool failed_with(const Session& session, ReasonCode code) {
  return session.phase.kind == Phase::Failed && session.phase.code == code;
}

}  // namespace

bool is_give_up_code(ReasonCode code, bool unknown_location) {
  switch (code) {
    case ReasonCode::CpQuotaExceeded:
    case ReasonCode::CpDataCapReached:
    case ReasonCode::CpClientTooOld:
    case ReasonCode::CpSuspended:
    case ReasonCode::CpAccountUnknown:
    case ReasonCode::SessionQuotaExceeded:
    case ReasonCode::NeNoVoucher: return true;
    // No candidate counts as giving up only for a location that the held catalogue lacks.
    case ReasonCode::CpNoCandidate: return unknown_location;
    default: return false;
  }
}

// Final codes are the give-up codes without NeNoVoucher. No candidate is never final, because
// unknown_location is passed as false.
bool is_final_code(ReasonCode code) { return code != ReasonCode::NeNoVoucher && is_give_up_code(code, false); }

// The actions capture session and host by reference, so they must run before either goes away.
PushActions session_push_actions(Session& session, LinuxHost& host) {
  PushActions actions;
  actions.budget_low = [&] {
    host.publish(proto::ServiceEvent(proto::service_event::Notice{ReasonCode::SessionBudgetLow}));
  };
  actions.quota_exceeded = [&] {
    // A planned retry is called off even when no session is live; peers are cleared and the phase
    // revoked only for a live one, and a Revoked or Failed phase is left alone.
    session.retry.location.reset();
    if (!session.live) return;
    clear_tunnel_peers(host);
    if (session.phase.kind == Phase::Revoked || session.phase.kind == Phase::Failed) return;
    session.phase = SessionPhase::with_code(Phase::Revoked, ReasonCode::SessionQuotaExceeded);
    publish_session_state(session, host);
  };
  actions.reconnect_in_place = [&] { reconnect_in_place(session, host, host.clock->unix_seconds()); };
  return actions;
}

void take_push_frames(Session& session, LinuxHost& host) {
  act_on_push_frames(host.push.get(), session_push_actions(session, host));
}

// True lets the pass go on; false means the wait ended in teardown or a reconnect. With no
// connected_at mark, no wait is running.
bool watch_handshake(Session& session, LinuxHost& host) {
  if (!session.connected_at) return true;
  // The age is read before the clock, so a handshake made after the mark is
  // never older than the time since it.
  const auto age = engine_handshake_check(host);
  const core::MonoTime now = host.clock->monotonic();
  const auto elapsed = now - *session.connected_at;
  // A handshake counts only when it is at most 15 s old and no older than the mark. For example,
  // with the mark set 10 s ago, a handshake aged 12 s came before the connect and is ignored.
  if (age && *age <= 15s && *age <= elapsed) {
    session.connected_at.reset();
    session.handshake_wait.underlay_down_since.reset();
    if (session.chain_switch.in_flight && session.chain_switch.roads_before) {
      QORV_INFO(kTickTarget, "rotation: roads offered, then seconds until the handshake", {"from", *session.chain_switch.roads_before},
                {"to", session.chain_switch.roads_after.value_or("")},
                {"secs", std::chrono::duration_cast<std::chrono::seconds>(now - session.chain_switch.started_at).count()});
      session.chain_switch.roads_before.reset();
    }
    session.chain_switch.in_flight = false;
    session.handshake_wait.after_link_change = false;
    session.handshake_wait.probed_for.reset();
    session.retry.call_off();
    session.armed_at_connect = false;
    session.pass_counter = 0;
    if (session.phase.kind == Phase::Handshaking || session.phase.kind == Phase::Reasserting)
      session.phase = SessionPhase::of(Phase::Connected);
    return true;
  }
  if (host.underlay_up) {
    session.handshake_wait.underlay_down_since.reset();
  } else {
    // While the underlay is down, the mark is moved to now on each pass for up to 120 s, so the 15
    // s limit does not run out. After that the wait goes on as usual.
    if (!session.handshake_wait.underlay_down_since) session.handshake_wait.underlay_down_since = now;
    if (now - *session.handshake_wait.underlay_down_since < 120s) {
      session.connected_at = now;
      return true;
    }
  }
  // Nothing may be sent through the tunnel for a while after a connect: the
  // wait's first probe is what starts the handshake.
  if (session.live && session.handshake_wait.probed_for != session.connected_at && host.underlay_up) {
    session.handshake_wait.probed_for = session.connected_at;
    send_liveness_probes(host, *session.live, 1);
  }
  if (elapsed < 15s) return true;
  // A session reasserting over carrier roads waits for its roads instead:
  // two minutes without one, then the outcome below.
  if (session.phase.kind == Phase::Reasserting && session.live)
    if (const auto road = carrier_road_state(host)) {
      // A stopwatch that gives no total also keeps the wait going.
      const auto total = no_road_stopwatch(*session.live, road->paused, road->no_road && host.underlay_up != 0, now);
      if (!total || *total < 120s) return true;
    }
  session.connected_at.reset();
  session.handshake_wait.underlay_down_since.reset();
  session.handshake_wait.probed_for.reset();
  // Endings in order of precedence: a chain switch in flight, a wait after a link change, no live
  // session, the transit yield, and last the failure outcome.
  if (std::exchange(session.chain_switch.in_flight, false)) {
    // The new chain never answered: a fresh connect to the same place.
    reconnect_in_place(session, host, host.clock->unix_seconds());
    return false;
  }
  if (std::exchange(session.handshake_wait.after_link_change, false) && session.live) {
    // The tunnel was up before the network changed and the network is back:
    // a fresh connect to the same place, as the retry rules allow, rather
    // than a failure that nothing would retry.
    QORV_INFO(kTickTarget, "no handshake since the network changed; reconnecting in place");
    reconnect_in_place(session, host, host.clock->unix_seconds());
    return false;
  }
  if (!session.live) {
    handshake_outcome(session, host, ReasonCode::NetBlockedAtHandshake);
    return false;
  }
  // The code tells apart an install that was sent but never answered by a handshake from one that
  // was never acknowledged.
  const ReasonCode code =
      session.live->install_sent ? ReasonCode::NetBlockedAtHandshake : ReasonCode::CpInstallNotAcked;
  if (client::entry_hop(session.live->answer.hops) && session.live->transit_cc && !session.carrier_choice.transit_yielded) {
    // transit_yielded is never cleared here, so within this function the yield happens at most
    // once.
    session.carrier_choice.transit_yielded = true;
    QORV_INFO(kTickTarget, "transit yield", {"cause", proto::reason_code_text(code)});
    reconnect_in_place(session, host, host.clock->unix_seconds());
    return false;
  }
  handshake_outcome(session, host, code);
  return false;
}

void read_health(Session& session, LinuxHost& host) {
  // Roads are reset first, so a pass with no device, status or session peer reports no roads.
  session.roads = EngineRoads{};
  if (!host.device.open()) return;
  auto status = read_engine_status(*host.tunnel_engine);
  if (!status) return;
  keep_dial_memory(host, status->dial_memory);
  const auto* peer = session_peer(*status);
  if (!peer) return;
  if (session.live) read_road_flags(session.roads, *peer);

  // A missing probe counter counts as zero.
  const auto probe = probe_outcome(host.engine_readings.probe_book, peer->tx_probes.value_or(0), peer->rx_probes.value_or(0));
  const std::int64_t now_unix = host.clock->unix_seconds();
  HealthInputs in = health_inputs(*peer, status->mtu, host.underlay_up != 0, probe, now_unix);
  weigh_over_windows(session.health, in);
  const Verdict verdict = health_verdict(in);
  auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("none"); };
  QORV_DEBUG(kTickTarget, "verdict", {"state", proto::reason_code_text(verdict.state)},
             {"confidence", static_cast<int>(verdict.confidence)}, {"wants_probe", verdict.wants_probe},
             {"rx_idle_ms", opt(in.rx_idle)}, {"tx_idle_ms", opt(in.tx_idle)}, {"tx", in.tx},
             {"tx_at_ledger", in.tx_at_ledger}, {"peer_rx", opt(in.peer_rx)}, {"rx_data", in.rx_data},
             {"mean_rx", opt(in.mean_rx)}, {"expected", in.expected}, {"received", in.received},
             {"probe", !probe                             ? "unknown"
                       : *probe == ProbeOutcome::Answered ? "answered"
                                                          : "no_answer"});

  const core::MonoTime now = host.clock->monotonic();
  // At most one burst of three probes every 30 s, and only when the verdict asks for one and both
  // probe addresses are known.
  if (verdict.wants_probe && session.live && (!host.engine_readings.last_probe_at || now - *host.engine_readings.last_probe_at >= 30s) &&
      session.live->probe_source && session.live->probe_destination) {
    host.engine_readings.last_probe_at = now;
    send_liveness_probes(host, *session.live, 3);
  }
  // The engine's lowered MTU is taken only when it is at least 1280 and below the current one; it
  // never rises here.
  if (session.live && in.ladder.kind == LadderReading::Kind::Limited && in.ladder.mtu >= 1280 &&
      in.ladder.mtu < session.live->mtu) {
    session.live->mtu = in.ladder.mtu;
    session.live->mtu_lowered = true;
  }
  // The suspect mark is set only for a transit market with an MTU ladder, and it is not moved
  // again within 600 s of the last one.
  if (session.live && session.live->transit_cc && host.catalogue_in_use &&
      (verdict.mtu_suspect ||
       (verdict.state == ReasonCode::NetMtuBlackhole && verdict.confidence == Confidence::Local))) {
    const auto* market = client::market_for_country(host.catalogue_in_use->markets, *session.live->transit_cc);
    auto& at = session.live->mtu_suspected_at;
    if (market && market->mtu_ladder && !(at && now - *at < 600s)) at = now;
  }

  // Only the candidate that hysteresis lets through is published and raises a Verdict event; the
  // raw verdict of this pass is not.
  const HealthState candidate = hysteresis_candidate(session.health, verdict.state);
  if (candidate != session.health.published) {
    QORV_INFO(kTickTarget, "verdict changed", {"prior", proto::reason_code_text(session.health.published)},
              {"new", proto::reason_code_text(candidate)});
    session.health.published = candidate;
    host.publish(proto::ServiceEvent(proto::service_event::Verdict{candidate}));
    road_rotation_notice(session, host, candidate, now_unix);
  }
  keep_truth(session, in, probe, host.engine_readings.probe_book, *peer);
  const Phase k = session.phase.kind;
  // Only Connected, Degraded and Blocked follow the verdict; Handshaking and Reasserting are left
  // to watch_handshake.
  if (k != Phase::Connected && k != Phase::Degraded && k != Phase::Blocked) return;
  if (auto next = phase_for_verdict(candidate)) {
    switch (next->kind) {
      case PhaseFromVerdict::Kind::Connected: session.phase = SessionPhase::of(Phase::Connected); break;
      case PhaseFromVerdict::Kind::Degraded:
        session.phase = SessionPhase::with_code(Phase::Degraded, next->code);
        break;
      case PhaseFromVerdict::Kind::Blocked: session.phase = SessionPhase::with_code(Phase::Blocked, next->code); break;
    }
  }
}

void session_pass(Session& session, LinuxHost& host) {
  take_push_frames(session, host);
  // The retry step itself runs after the pass, outside its lock scope.
  const SessionPhase noted = session.phase;
  // A lost device ends the pass, and the later steps do not run.
  if (act_on_lost_device(session, host)) return;
  if (!session.live) (void)act_on_lost_mesh_device(host);
  if (!watch_handshake(session, host)) return;
  follow_tunnel_mtu(session, host);
  if (phase_is_connected_family(session.phase.kind)) read_health(session, host);
  ladder_trigger(session, host, carrier_road_state(host));
  if (!(session.phase == noted)) publish_session_state(session, host);
}

std::optional<ReasonCode> link_change(LinuxHost& host) {
  auto r = host.tunnel_engine->set_engine_config("roam=\n");
  // No open device counts as no failure; only a refused roam gives NeQuantumStart.
  if (r || r.error().kind != DeviceErrorKind::SetRequest) return std::nullopt;
  QORV_ERROR(kDeviceTarget, "roam failed", {"errno", r.error().os_error});
  return ReasonCode::NeQuantumStart;
}

std::int64_t retry_delay(std::uint32_t attempt, core::Random& random) {
  // The span doubles from 10 s and is capped at 120 s: attempt 0 gives 1 to 10 s, attempt 2 gives
  // 1 to 40 s, and attempt 4 would give 160, capped to 1 to 120 s. The shift is capped at 16 so it
  // cannot overflow.
  const std::uint64_t span = std::min<std::uint64_t>(10ull << std::min<std::uint32_t>(attempt, 16), 120);
  return 1 + static_cast<std::int64_t>(random.next_u64() % span);
}

bool retry_due(const Session& session, std::int64_t now) {
  if (!session.retry.location || !phase_is_resting(session.phase.kind)) return false;
  // A failure with blocked DNS counts as due at once, so step_session can check early whether name
  // resolution works again.
  return !session.retry.at || now >= *session.retry.at || session.retry.dns_blocked_at_failure;
}

void give_up_retries(Session& session, LinuxHost& host, ReasonCode code) {
  QORV_WARN(kResumeTarget, "resume gave up; unwinding", {"code", proto::reason_code_text(code)});
  session.retry.call_off();
  clear_tunnel_peers(host);
}

bool early_retry_clear(RetryState& retry, std::int64_t now, const std::function<bool()>& dns_clear) {
  if (!retry.dns_blocked_at_failure) return false;
  // Checks are spaced 2 s apart while the last check lay within 60 s of the first failure, and 30
  // s apart after that. For example, a first failure at 100 and a last check at 150 give 2 s; a
  // last check at 170 gives 30 s.
  const std::int64_t spacing = saturating_sub(retry.last_early_check, retry.first_failure_at) < 60 ? 2 : 30;
  if (saturating_sub(now, retry.last_early_check) < spacing) return false;
  // The check time is stamped before the lookup, so a failing lookup still waits out the spacing.
  retry.last_early_check = now;
  return dns_clear();
}

void step_session(Session& session, LinuxHost& host, std::int64_t now) {
  if (!session.retry.location || !phase_is_resting(session.phase.kind)) return;
  if (session.retry.at && now < *session.retry.at) {
    const bool clear = early_retry_clear(session.retry, now, [] {
      return access::api_dns_verdict() == access::DnsVerdict::resolved;
    });
    if (!clear || !session.retry.location) return;
    QORV_INFO(kRetryTarget, "name resolution works again; retrying early");
    vouchers::end_dns_backoff(host.vouchers);
  }
  // The retry state is copied before run_connect, which gets the session, so the plan below uses
  // the values from before the try.
  const std::string location = *session.retry.location;
  const HopChoice hops = session.retry.hops;
  const std::uint32_t attempt = session.retry.attempt;
  const std::uint8_t prior = session.retry.prior_flag;
  const std::uint8_t origin = session.retry.origin;
  const bool blocked_before = session.retry.dns_blocked_at_failure;
  const std::int64_t first_failure = session.retry.first_failure_at;
  QORV_INFO(kRetryTarget, "retrying the connect", {"location", location}, {"attempt", attempt});

  (void)run_connect(session, host, location, hops);
  if (prior) {
    if (session.phase.kind == Phase::Failed &&
        is_give_up_code(session.phase.code,
                        session.phase.code == ReasonCode::CpNoCandidate && location_unknown(host, location))) {
      // With prior set, any give-up code ends the retries, NeNoVoucher included.
      give_up_retries(session, host, session.phase.code);
      return;
    }
  } else {
    // A required carrier no location offers: the requirement goes, and the
    // carrier ladder picks what comes next when it has a record to go by.
    if (!session.require.empty() && failed_with(session, ReasonCode::CpNoCandidate)) {
      session.require.clear();
      if (auto record = std::exchange(session.carrier_choice.carried_ladder, std::nullopt))
        if (ladder_after_no_candidate(session, host, std::move(*record), location, hops, now)) return;
    }
    // A final code stops here without a new plan.
    if (session.phase.kind == Phase::Failed && is_final_code(session.phase.code)) return;
  }
  // While DNS stays blocked across tries, the first failure time is kept, so the early-check
  // spacing counts from the start of the outage.
  if (session.retry.dns_blocked_at_failure && blocked_before) session.retry.first_failure_at = first_failure;
  // The wait counts from the end of this try: a connect can take most of its
  // deadline, and counted from its start the next try would follow at once.
  const std::int64_t ended = host.clock->unix_seconds();
  const std::int64_t delay = retry_delay(attempt);
  QORV_INFO(kRetryTarget, "next try scheduled", {"in_s", delay},
            {"early_on_dns", session.retry.dns_blocked_at_failure.load()});
  session.retry.plan(location, saturating_add(ended, delay),
                     attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1, prior, origin, hops);
}

void schedule_retry(Session& session, LinuxHost& host, const std::string& location, HopChoice hops, std::int64_t at,
                    std::uint8_t origin) {
  auto settings = held_settings(host);
  // The flag is set only while stop_session runs.
  session.stopping_to_retry = true;
  stop_session(session, host, settings ? std::optional(*settings) : std::nullopt);
  session.stopping_to_retry = false;
  // The attempt count starts again at 0, and prior is kept only when a retry was already planned.
  const std::uint8_t prior = session.retry.location ? session.retry.prior_flag : 0;
  session.retry.plan(location, at, 0, prior, origin, hops);
}

void reconnect_in_place(Session& session, LinuxHost& host, std::int64_t now) {
  if (!session.live) return;
  const std::string location = session.live->requested_location;
  const HopChoice hops = session.live->requested_hops;
  // The retry is planned for now with origin 0, to the requested location and hops rather than the
  // ones the session resolved.
  schedule_retry(session, host, location, hops, now, 0);
}

std::optional<ReasonCode> tell_notice(std::uint8_t n) {
  // Tell(n) sends the code two above n: 1 the handshake never came, 2
  // nothing came back after it, 4 the exit did not answer.
  if (n > 0xFD) return std::nullopt;
  return proto::reason_code_from_index(static_cast<std::uint8_t>(n + 2));
}

void apply_tell(Session& session, LinuxHost& host, std::uint8_t n) {
  auto code = tell_notice(n);
  // An unknown n is only logged, and any planned retry stays.
  if (!code) {
    QORV_WARN(kRetryTarget, "the carrier ladder told something unknown; ignored", {"n", static_cast<int>(n)});
    return;
  }
  host.publish(proto::ServiceEvent(proto::service_event::Notice{*code}));
  session.retry.call_off();
}

void road_rotation_notice(Session& session, const LinuxHost& host, ReasonCode code, std::int64_t now) {
  if (code != ReasonCode::NetBlockedAtHandshake && code != ReasonCode::NetBlockedAfterHandshake &&
      code != ReasonCode::NetInterference && code != ReasonCode::NetLivenessFailed)
    return;
  // Only the four blocking verdicts lead on, and only once next_notice_at has passed.
  if (now < session.next_notice_at) return;
  const auto allowance = host.carrier_allowance->get();
  const auto state = carrier_allowance_state(allowance, now);
  if (state == "ok") {
    // An allowance that is back to ok clears the refusal and raises no notice.
    session.carrier_choice.cdn_refused = false;
    return;
  }
  if (state != "exhausted" && !session.carrier_choice.cdn_refused) return;
  // Not again before the allowance comes back, or for a week.
  session.next_notice_at = allowance && now < allowance->resets_at ? allowance->resets_at : saturating_add(now, 604800);
  host.publish(proto::ServiceEvent(proto::service_event::Notice{ReasonCode::CpCdnAllowanceExhausted}));
}

}  // namespace qorv::service::session
