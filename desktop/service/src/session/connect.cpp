#include "session/connect.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <limits>

#include "access/access_stack.hpp"
#include "access/catalog_store.hpp"
#include "access/cp_request.hpp"
#include "accounts/accounts.hpp"
#include "accounts/stores.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-client/reason_map.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/ip_prefix.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-meshdns/service.hpp"
#include "access/system_resolver.hpp"
#include "session/carrier_ladder.hpp"
#include "session/carrier_memory.hpp"
#include "mesh/mesh_host.hpp"
#include "session/push_channel.hpp"
#include "session/settings.hpp"
#include "session/smart_location.hpp"
#include "session/timing.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kConnectTarget = "qorv_service::session::connect";

// Public resolvers of the DNS presets, two each.
std::vector<std::string> preset_dns(proto::DnsChoice choice) {
  switch (choice) {
    case proto::DnsChoice::ad_guard: return {"94.140.14.14", "94.140.15.15"};
    case proto::DnsChoice::ad_guard_family: return {"94.140.14.15", "94.140.15.16"};
    case proto::DnsChoice::cloudflare_malware: return {"1.1.1.2", "1.0.0.2"};
    case proto::DnsChoice::cloudflare_family: return {"1.1.1.3", "1.0.0.3"};
    case proto::DnsChoice::quad9: return {"9.9.9.9", "149.112.112.112"};
    case proto::DnsChoice::automatic:
    case proto::DnsChoice::custom: break;
  }
  return {};
}

// An address, optionally followed by "/length".
std::optional<core::IpAddress> parse_overlay(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return core::IpAddress::parse(text);
  auto prefix = core::parse_ip_prefix(text, core::PrefixLength::digits);
  if (!prefix) return std::nullopt;
  return prefix->address;
}

bool is_multi_hop(HopChoice hops) { return hops == HopChoice::always || hops == HopChoice::three; }

// Installs the route plan under the host-state lock.
std::expected<void, ReasonCode> install_session_routes(LinuxHost& host, const hostnet::RoutePlan& plan) {
  for (const auto& p : plan.exclusions)
    if (p.length < 2) return std::unexpected(ReasonCode::NeSettingsRejected);
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  auto installed = host.net->install_routes(plan, read_exit_serving(hs));
  if (!installed) {
    QORV_ERROR(kConnectTarget, "installing routes failed", {"error", installed.error().text()});
    if (auto c = host.net->clear_routes(); !c)
      QORV_ERROR(kConnectTarget, "taking back a partial route apply failed", {"error", c.error().text()});
    return std::unexpected(ReasonCode::NeConfigStale);
  }
  std::lock_guard l(hs.mu);
  hs.route_plan = plan;
  hs.underlay = *installed;
  return {};
}

std::expected<void, ReasonCode> apply_session_dns(LinuxHost& host, const SessionDnsPlan& plan) {
  host.mesh_record.os.dns_plan = plan;
  mesh_effects_update(host, plan);
  // With the mesh on, the host asks the mesh resolver, which forwards to
  // the session's servers.
  std::vector<core::IpAddress> servers = plan.servers;
  if (host.mesh_record.running) servers = {meshdns::service_address_v4()};
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  auto applied = host.net->apply_dns(servers, host.state_dir);
  if (applied) {
    QORV_INFO(kConnectTarget, "dns applied", {"backend", hostnet::to_string(*applied)});
    auto snapshot = hostnet::read_dns_snapshot(host.state_dir);
    std::lock_guard l(hs.mu);
    hs.dns_applied = true;
    hs.dns_snapshot = std::move(snapshot);
    return {};
  }
  const auto* dns = std::get_if<hostnet::DnsError>(&applied.error().detail);
  if (dns && dns->kind == hostnet::DnsError::Kind::Refused) {
    QORV_ERROR(kConnectTarget, "applying DNS refused: a custom server is in a private range");
    return std::unexpected(ReasonCode::NeSettingsRejected);
  }
  QORV_ERROR(kConnectTarget, "applying DNS failed", {"error", applied.error().text()});
  if (auto r = host.net->restore_dns(host.state_dir); !r)
    QORV_ERROR(kConnectTarget, "taking back a partial DNS apply failed", {"error", r.error().text()});
  return std::unexpected(ReasonCode::NeSettingsRejected);
}

void register_network_watch(LinuxHost& host, const core::SocketAddress& server) {
  if (!host.watch.watcher) {
    QORV_DEBUG(kConnectTarget, "no network watcher; this session runs without roaming");
    return;
  }
  hostnet::set_watched_endpoint(*host.watch.endpoint, hostnet::WatchedEndpoint{server.ip, server.port});
  refresh_underlay(host);
  // The current Wi-Fi network is judged again against the trusted ones.
  if (!host.settings_error)
    host.watch.wifi_publisher.publish(host.watch.wifi_names.get(), wifi_names_or_none(host.settings));
}

ReasonCode code_by_name(client::ClientReasonCode code) { return access::reason_from_api_code(code); }

// The location resolved against the verified catalogue; a fetch of a stale
// one ends by `deadline`.
std::expected<std::string, ReasonCode> resolve_location(LinuxHost& host, const std::string& location,
                                                        transport::Deadline deadline) {
  if (host.stopping->load()) return std::unexpected(ReasonCode::NeServiceUnavailable);
  // A held catalogue that has expired is fetched again: a wait on the
  // backend, run without the Runner lock as the connect's chain is.
  auto catalog = host.connect_wait->outside_lock([&, access = host.access, now = host.clock->unix_seconds()] {
    return access::fetch_catalog(*access, now, false, deadline);
  });
  if (host.stopping->load() || host.connect_cancel->load()) return std::unexpected(ReasonCode::NeServiceUnavailable);
  if (!catalog) {
    QORV_WARN(kConnectTarget, "no verified catalog available; refusing to resolve a location",
              {"code", proto::reason_code_text(catalog.error())});
    return std::unexpected(catalog.error());
  }
  const auto* found = client::catalog_find_location(catalog->locations, location);
  if (!found || found->status != "live") {
    QORV_WARN(kConnectTarget, "location did not resolve", {"fault", found ? "drained" : "unknown_id"});
    return std::unexpected(ReasonCode::CpNoCandidate);
  }
  std::string id = found->id;
  host.catalogue_in_use = std::move(*catalog);
  return id;
}

std::optional<std::string> access_engine_country(const LinuxHost& host) {
  access::AccessStack* stack = access::stack_or_none(host.access.get());
  if (!stack) return std::nullopt;
  return stack->engine_country();
}

void retry_rule(Session& session, LinuxHost& host, ReasonCode code, const std::string& location, HopChoice hops) {
  if (code != ReasonCode::CpUnreachable && code != ReasonCode::CpDnsBlocked && code != ReasonCode::CpAccessBlocked)
    return;
  const std::int64_t now = host.clock->unix_seconds();
  const std::int64_t delay = 1 + static_cast<std::int64_t>(core::Random::system().next_u64() % 10);
  session.retry.location = location;
  session.retry.hops = hops;
  session.retry.at = now > std::numeric_limits<std::int64_t>::max() - delay ? std::numeric_limits<std::int64_t>::max()
                                                                           : now + delay;
  session.retry.attempt = 0;
  // Retries come sooner once a blocked name resolution clears (step_session).
  session.retry.dns_blocked_at_failure = access::api_dns_verdict() == access::DnsVerdict::not_resolved;
  session.retry.first_failure_at = now;
}

}  // namespace

std::optional<std::string> read_dial_memory(const std::string& state_dir) {
  if (auto dir = core::ensure_private_dir(state_dir); !dir) {
    QORV_WARN(kConnectTarget, "reading dial memory failed", {"error", dir.error().message()});
    return std::nullopt;
  }
  auto text = core::read_file_in_dir_nofollow(state_dir, kDialMemoryFile);
  if (!text) {
    QORV_WARN(kConnectTarget, "reading dial memory failed", {"error", text.error().message()});
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  // A record that does not read is no dial memory; the engine starts afresh.
  auto doc = core::parse_strict(**text);
  if (!doc) return std::nullopt;
  // The record's one member, or the record written as a list of it.
  if (doc->is_array()) {
    if (doc->size() != 1 || !(*doc)[0].is_string()) return std::nullopt;
    return (*doc)[0].get<std::string>();
  }
  if (!doc->is_object()) return std::nullopt;
  auto value = doc->find("value");
  if (value == doc->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<void, core::StateError> save_dial_memory(const std::string& state_dir, std::string_view text) {
  return core::write_state_file(state_dir, kDialMemoryFile, core::Json{{"value", std::string(text)}}.dump());
}

void fail_connect(Session& session, LinuxHost& host, ReasonCode code, const std::optional<proto::TunnelSettings>& kept,
                  const std::string& location, HopChoice hops) {
  if (kept) {
    teardown(session, host, *kept);
  } else {
    // Every applied step goes, the firewall as the held settings say.
    auto settings = held_settings(host);
    teardown(session, host, settings ? *settings : fail_closed_settings());
  }
  session_failed(session, host, code);
  retry_rule(session, host, code, location, hops);
}

std::vector<core::IpAddress> dns_servers(const proto::TunnelSettings& settings,
                                         const std::vector<std::string>& answer_dns, bool ipv6_allowed) {
  std::vector<std::string> source = settings.dns == proto::DnsChoice::automatic ? answer_dns
                                    : settings.dns == proto::DnsChoice::custom  ? settings.custom_dns
                                                                                : preset_dns(settings.dns);
  std::vector<core::IpAddress> out;
  for (const auto& text : source)
    if (auto address = hostnet::first_usable_dns_server(std::span(&text, 1), ipv6_allowed)) out.push_back(*address);
  return out;
}

SessionDeadlines session_deadlines(std::int64_t expires_at, std::int64_t now, core::Random& random) {
  // `expires_at` is the backend's number: any value it sends saturates
  // rather than wraps.
  using core::saturating_add, core::saturating_sub;
  auto pick = [&random](std::int64_t lo, std::int64_t hi) {
    // lo <= hi; the span is taken unsigned, where it cannot overflow.
    const std::uint64_t gap = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    const std::uint64_t span = gap < 2 ? 1 : gap;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + random.next_u64() % span);
  };
  SessionDeadlines d;
  const std::int64_t soonest = saturating_add(now, 60);
  std::int64_t hi = saturating_sub(expires_at, 60);
  d.renew_at = pick(std::min(std::max(soonest, saturating_sub(expires_at, 7200)), hi), hi);
  const std::int64_t jitter = static_cast<std::int64_t>(random.next_u64() % 420);
  d.ends_soon_at = saturating_add(saturating_sub(expires_at, 600), jitter);
  const std::int64_t moved = saturating_add(expires_at, jitter);
  hi = saturating_sub(moved, 660);
  d.refresh_at = pick(std::min(std::max(soonest, saturating_sub(moved, 7800)), hi), hi);
  return d;
}

std::optional<std::chrono::nanoseconds> engine_handshake_check(LinuxHost& host) {
  if (!host.device.open()) return std::nullopt;
  return host.tunnel_engine->session_handshake_age();
}

namespace {

// The tunnel device: the one the mesh kept, readdressed, or a new one. The
// device's index.
std::expected<std::uint64_t, ReasonCode> open_session_device(LinuxHost& host, const TunnelAddresses& addresses) {
  std::expected<std::uint64_t, ReasonCode> index = std::unexpected(ReasonCode::CpInternal);
  if (host.device.kept_by_mesh()) {
    index = host.net->readdress_tunnel(addresses.v4, addresses.v6, kTunnelMtu);
    if (!index) return std::unexpected(index.error());
    host.device.held_by_session();
    // The session holds the device now: the mesh going off must not close it
    // under the tunnel; the session's own end hands it back.
    host.mesh_record.os.device_opened = false;
    // Readdressing dropped the mesh's own address from the device.
    mesh_effects_commit_pending(host);
  } else {
    index = host.net->open_tunnel(addresses.v4, addresses.v6, kTunnelMtu);
    if (!index) return std::unexpected(index.error());
    host.device.held_by_session();
  }
  host.applied.made(EffectStep::Adapter);
  return index;
}

// Routes: the split-tunnel prefixes and host routes to the servers stay
// outside the tunnel.
std::expected<void, ReasonCode> route_session_traffic(LinuxHost& host, const proto::TunnelSettings& settings,
                                                      const std::vector<core::SocketAddress>& servers,
                                                      const TunnelAddresses& addresses) {
  hostnet::RoutePlan plan;
  for (const auto& entry : settings.split_tunnel_exclude) {
    auto prefix = hostnet::parse_ip_prefix(entry, hostnet::PrefixText::entered);
    if (!prefix) return std::unexpected(ReasonCode::NeSettingsRejected);
    plan.exclusions.push_back(*prefix);
  }
  for (const auto& s : servers) plan.exclusions.push_back(hostnet::host_prefix(s.ip));
  plan.tunnel_v4 = addresses.v4;
  plan.tunnel_v6 = addresses.v6;
  plan.block_ipv6 = settings.block_ipv6;
  if (auto r = install_session_routes(host, plan); !r) return std::unexpected(r.error());
  host.applied.made(EffectStep::Routes);
  return {};
}

// The carrier ladder record of a new live session: the one a former step
// carried over, else a fresh one from what the connect knew.
CarrierLadderRecord live_ladder_record(Session& session, const LinuxHost& host, const GrantedConnect& granted) {
  if (session.carrier_choice.carried_ladder) {
    CarrierLadderRecord carried = std::move(*session.carrier_choice.carried_ladder);
    session.carrier_choice.carried_ladder.reset();
    return carried;
  }
  // The transit road is left to try when this session ran on one hop
  // because the user let the service choose, and the market routes
  // through a transit hop.
  const bool one_hop = !is_multi_hop(configured_hops(granted.hops, granted.multihop_capable));
  const LadderGrounds grounds{location_is_smart(session), session.carrier_choice.remembered, session.carrier_choice.cdn_refused,
                              granted.transit_cc && one_hop && granted.requested_hops != HopChoice::single,
                              host.carrier_allowance->get()};
  return fresh_ladder_record(grounds, host.clock->unix_seconds());
}

// The record of the session that just came up on device `index` with
// tunnel address `tunnel_v4` and resolvers `dns`.
LiveSession live_session_record(Session& session, const LinuxHost& host, const GrantedConnect& granted,
                                std::uint64_t index, const core::IpAddress& tunnel_v4,
                                const std::vector<core::IpAddress>& dns) {
  const client::ConnectResponse& answer = granted.answer;
  LiveSession live;
  const auto deadlines = session_deadlines(answer.expires_at, host.clock->unix_seconds(), core::Random::system());
  live.answer = answer;
  live.session_pub = granted.sk_pub;
  live.session_priv = granted.sk_priv;
  live.ladder = live_ladder_record(session, host, granted);
  live.voucher = granted.voucher;
  live.requested_location = granted.requested_location;
  live.requested_hops = granted.requested_hops;
  live.hops = granted.hops;
  live.location_id = granted.location_id;
  if (host.catalogue_in_use)
    if (const auto* place = client::catalog_find_location(host.catalogue_in_use->locations, granted.location_id);
        place && !place->city.empty())
      live.exit_city = place->city;
  live.interface_index = index;
  live.transit_cc = granted.transit_cc;
  live.connected_at = host.clock->monotonic();
  live.chained_at = live.connected_at;
  live.via_transit = granted.transit_cc.has_value();
  live.renew_at = deadlines.renew_at;
  live.ends_soon_at = deadlines.ends_soon_at;
  live.refresh_at = deadlines.refresh_at;
  live.install_sent = answer.install == "sent";
  live.multi_hop = is_multi_hop(granted.hops);
  live.probe_source = tunnel_v4;
  for (const auto& d : dns)
    if (!d.v6) {
      live.probe_destination = d;
      break;
    }
  return live;
}

}  // namespace

std::expected<void, ReasonCode> bring_up_tunnel(Session& session, LinuxHost& host,
                                                const proto::TunnelSettings& settings, GrantedConnect granted) {
  const client::ConnectResponse& answer = granted.answer;
  // Engine configuration.
  auto config = session_engine_config(answer, configured_hops(granted.hops, granted.multihop_capable), granted.market,
                                      read_dial_memory(host.state_dir), settings.port_rotation);
  if (!config) return std::unexpected(config.error());
  const auto* exit = client::exit_hop(answer.hops);
  QORV_INFO(kConnectTarget, "carrier offer", {"cap", granted.carrier_asked}, {"prefer", granted.carrier_ws},
            {"offered", exit != nullptr && exit->carrier.has_value()});

  const auto addresses = answer_tunnel_addresses(answer, settings);
  if (!addresses) return std::unexpected(addresses.error());
  host.device.addressed(*addresses);
  const auto servers = chain_servers(answer, granted.hops);
  if (!servers) return std::unexpected(ReasonCode::CpBadRequest);
  const auto index = open_session_device(host, *addresses);
  if (!index) return std::unexpected(index.error());

  // Engine peers.
  if (auto r = attach_chain(host, answer, *config, granted.sk_priv); !r) return std::unexpected(r.error());
  host.applied.made(EffectStep::Device);
  if (session.phase.kind != Phase::Authorizing) return std::unexpected(ReasonCode::CpInternal);
  session.phase = SessionPhase::of(Phase::Handshaking);
  session.connected_at = host.clock->monotonic();
  publish_session_state(session, host);

  if (auto r = route_session_traffic(host, settings, *servers, *addresses); !r) return r;

  // DNS.
  auto dns = dns_servers(settings, answer.dns, addresses->v6.has_value());
  if (dns.empty()) return std::unexpected(ReasonCode::NeSettingsRejected);
  if (auto r = apply_session_dns(host, SessionDnsPlan{dns, addresses->v4, addresses->v6}); !r)
    return std::unexpected(r.error());
  host.applied.made(EffectStep::Dns);

  // Kill switch, tunnel mode.
  KillSwitchMode mode = KillSwitchOpen{};
  if (settings.kill_switch) mode = KillSwitchTunnel{*index, settings.allow_local_network, settings.block_ipv6};
  if (auto r = set_kill_switch(host, mode); !r) return std::unexpected(r.error());

  watch_server(host, servers->front());
  host.applied.made(EffectStep::Watchers);

  start_push_channel(host, answer.push.ws, answer.session_secret);

  session.live = live_session_record(session, host, granted, *index, addresses->v4, dns);
  if (answer.budget_bytes)
    host.publish(proto::ServiceEvent(proto::service_event::Allowance{proto::Allowance{*answer.budget_bytes, std::nullopt}}));
  return {};
}

namespace {

// A disconnect or the stop path called the connect off while it waited on
// the backend: what it changed is taken back as a disconnect takes it back,
// and the session rests without a failure or a retry.
std::optional<ReasonCode> call_off_connect(Session& session, LinuxHost& host) {
  QORV_INFO(kConnectTarget, "connect called off", {"state", phase_debug(session.phase)});
  stop_session(session, host, host.settings);
  return ReasonCode::NeServiceUnavailable;
}

// What a connect decided before it asks the backend.
struct ConnectPlan {
  proto::TunnelSettings settings;
  // The settings an idle kill switch that was armed before the connect is
  // kept with when the connect fails; none when it was not armed.
  std::optional<proto::TunnelSettings> kept;
  vouchers::ChainRequest request;
  // The grant's fields known before the answer: what was asked, the
  // resolved location, the market and the carrier's offer.
  GrantedConnect granted;
  // When the connect began (milliseconds of the session clock's wall time):
  // every control-plane step it takes shares its budget.
  std::int64_t started_unix_ms = 0;
  const core::Clock* clock = &core::Clock::system();
  transport::Deadline step_deadline() const { return access::access_deadline(started_unix_ms, *clock); }
};

// A connect that ended while it was planned, with run_connect's outcome.
struct ConnectOver {
  std::optional<ReasonCode> outcome;
};

// The phase of a connect: a resting session becomes Preparing; a live one
// is stopped first (without settings, so an armed kill switch stays armed)
// and the target it had is kept as the previous one.
std::expected<void, ConnectOver> enter_preparing(Session& session, LinuxHost& host, const std::string& location,
                                                 HopChoice hops) {
  if (!begin_connect(session)) {
    if (!session.target_location) {
      if (!session.previous_target) session.previous_target = std::string();
    } else if ((*session.target_location != location || session.target_hops != hops) && !session.previous_target) {
      session.previous_target = *session.target_location;
    }
    stop_session(session, host, std::nullopt);
    if (auto again = begin_connect(session); !again) {
      QORV_ERROR(kConnectTarget, "connect refused", {"state", phase_debug(session.phase)});
      return std::unexpected(ConnectOver{again.error().from.has_code() ? again.error().from.code
                                                                       : ReasonCode::CpInternal});
    }
  }
  session.target_location = location;
  session.target_hops = hops;
  publish_session_state(session, host);
  return {};
}

// The idle kill switch, as the first applied step unless it was armed
// before; then the phase becomes Authorizing. A failure fails the connect.
std::expected<void, ConnectOver> arm_for_authorizing(Session& session, LinuxHost& host, const ConnectPlan& plan) {
  const auto& settings = plan.settings;
  const auto& location = plan.granted.requested_location;
  const HopChoice hops = plan.granted.requested_hops;
  if (auto r = set_kill_switch(host, idle_kill_switch_mode(settings)); !r) {
    fail_connect(session, host, r.error(), plan.kept, location, hops);
    return std::unexpected(ConnectOver{});
  }
  if (!session.armed_at_connect) host.applied.firewall_beneath();
  if (session.phase.kind != Phase::Preparing) {
    fail_connect(session, host, ReasonCode::CpInternal, plan.kept, location, hops);
    return std::unexpected(ConnectOver{});
  }
  session.phase = SessionPhase::of(Phase::Authorizing);
  publish_session_state(session, host);
  return {};
}

// Transit country: where the access engine saw the device, else the region
// hint; the market of that country. Then the carrier's offer.
void choose_market_and_carrier(Session& session, LinuxHost& host, const proto::TunnelSettings& settings,
                               GrantedConnect& granted, HopChoice hops) {
  std::optional<std::string> country = access_engine_country(host);
  if (!country) country = host.region ? host.region : settings.region;
  if (country && host.catalogue_in_use) {
    std::transform(country->begin(), country->end(), country->begin(), [](unsigned char c) { return std::toupper(c); });
    if (const auto* market = client::market_for_country(host.catalogue_in_use->markets, *country)) {
      granted.market = market;
      granted.multihop_capable = market->hops > 1;
      if (market->use_relay && !session.carrier_choice.transit_yielded) granted.transit_cc = country;
    }
  }
  const std::int64_t now_unix = host.clock->unix_seconds();
  const CarrierAsk carrier =
      carrier_ask(session.hop_override.value_or(hops), carrier_road_allowed(host.carrier_allowance->get(), now_unix),
                  current_carrier_memory(host), now_unix);
  if (!carrier.asked) QORV_INFO(kConnectTarget, "carrier not asked", {"single_hop", carrier.single_hop});
  session.carrier_choice.remembered = carrier.remembered;
  granted.carrier_asked = carrier.asked;
  granted.carrier_ws = carrier.ws;
}

vouchers::ChainRequest chain_request(const Session& session, const ConnectPlan& plan) {
  const auto& settings = plan.settings;
  const auto& granted = plan.granted;
  const HopChoice hops = granted.requested_hops;
  vouchers::ChainRequest request;
  request.location = granted.requested_location;
  request.require = session.require;
  request.transit_cc = granted.transit_cc;
  request.hops = hops;
  request.ipv6 = !settings.block_ipv6;
  request.multihop = is_multi_hop(hops) || (hops == HopChoice::automatic && granted.multihop_capable);
  request.port_rotation = settings.port_rotation;
  request.manual_route = !settings.routing.network_aware;
  request.carrier_race = granted.carrier_asked;
  request.carrier_ws = granted.carrier_ws;
  request.forward = session.carrier_choice.remembered;
  return request;
}

// The plan step: the gate, the settings, the location resolved against the
// verified catalogue (fetched only when the one held has expired), the
// phase, the idle kill switch, the market, the carrier and the request.
// It asks the backend nothing else.
std::expected<ConnectPlan, ConnectOver> plan_connect(Session& session, LinuxHost& host, const std::string& location,
                                                     HopChoice hops) {
  // Gate.
  const Phase k = session.phase.kind;
  if (!phase_is_resting(k) && k != Phase::Degraded && k != Phase::Blocked && session.target_location == location &&
      session.target_hops == hops) {
    QORV_DEBUG(kConnectTarget, "connect ignored", {"state", phase_debug(session.phase)});
    return std::unexpected(ConnectOver{});
  }
  const bool was_resting = phase_is_resting(k);

  // Every connect (asked, resumed, retried or on demand) takes the device's
  // traffic back from a mesh exit before it brings a session up.
  mesh_hand_back_to_fleet(host);

  // Fresh chain state.
  if (!session.retry.location) {
    session.spent_vouchers.clear();
    session.require.clear();
    session.carrier_choice.carried_ladder.reset();
    session.carrier_choice.transit_yielded = false;
    session.pass_counter = 0;
  }
  session.retry.call_off();
  session.retry.dns_blocked_at_failure = false;

  auto early_failure = [&](ReasonCode code) -> ConnectOver {
    if (host.connect_cancel->load()) return {ReasonCode::NeServiceUnavailable};
    QORV_WARN(kConnectTarget, "connect refused before touching the live session",
              {"code", proto::reason_code_text(code)}, {"idle", was_resting});
    if (!was_resting) return {code};
    session_failed(session, host, code);
    return {};
  };

  ConnectPlan plan;
  auto settings_read = held_settings(host);
  if (!settings_read) return std::unexpected(early_failure(ReasonCode::CpInternal));
  plan.settings = *settings_read;
  plan.clock = host.clock;
  plan.started_unix_ms = host.clock->unix_seconds() * 1000;
  auto resolved = resolve_location(host, location, plan.step_deadline());
  if (!resolved) {
    if (was_resting) retry_rule(session, host, resolved.error(), location, hops);
    return std::unexpected(early_failure(resolved.error()));
  }
  plan.granted.requested_location = location;
  plan.granted.requested_hops = hops;
  plan.granted.location_id = *resolved;

  if (auto phase = enter_preparing(session, host, location, hops); !phase) return std::unexpected(phase.error());
  session.armed_at_connect = host.applied.firewall_first();
  if (session.armed_at_connect) plan.kept = plan.settings;
  if (auto armed = arm_for_authorizing(session, host, plan); !armed) return std::unexpected(armed.error());

  choose_market_and_carrier(session, host, plan.settings, plan.granted, hops);
  plan.request = chain_request(session, plan);
  return plan;
}

// The network step: the voucher chain asks the backend for the plan's
// request, within the connect's budget; a three-hop request the backend
// cannot serve is asked again for two, and the plan's hops in force follow.
// The chain runs without the Runner lock (the session's other paths wait
// for it): it touches only the voucher state, the plan and what is read
// here before the lock goes.
std::expected<vouchers::ChainGranted, ReasonCode> ask_backend(LinuxHost& host, ConnectPlan& plan,
                                                              std::span<const std::uint64_t> spent) {
  const auto step_deadline = [&plan] { return plan.step_deadline(); };
  vouchers::ChainRoad road = host.connect_road;
  if (!road.send && host.access) road.send = access::handle_cp_send(host.access);
  if (!road.deadline) road.deadline = step_deadline;
  auto supply = voucher_supply(host);
  supply.deadline = step_deadline;
  vouchers::VoucherState& voucher_state = host.vouchers;
  auto chained = host.connect_wait->outside_lock([&] {
    auto first = vouchers::run_chain(voucher_state, supply, road, plan.request, spent);
    plan.granted.hops = plan.request.hops;
    if (first || first.error().code != ReasonCode::CpMultihopUnavailable || plan.request.hops != HopChoice::three)
      return first;
    QORV_INFO(kConnectTarget, "three hops unavailable; asking for two");
    plan.request.hops = HopChoice::always;
    plan.request.multihop = true;
    plan.granted.hops = HopChoice::always;
    return vouchers::run_chain(voucher_state, supply, road, plan.request, spent);
  });
  if (!chained) return std::unexpected(chained.error().code);
  return std::move(*chained);
}

// The apply step: what the answer says of the chain and the carrier, then
// the tunnel brought up; a failure is taken back and fails the connect.
void apply_grant(Session& session, LinuxHost& host, ConnectPlan plan, vouchers::ChainGranted chained) {
  GrantedConnect& granted = plan.granted;
  session.spent_vouchers.push_back(chained.voucher);
  session.better.reset();
  if (chained.better) session.better = proto::RouteBetter{chained.better->location, chained.better->boxes};

  // Answer check.
  const auto& answer = chained.answer;
  bool short_chain = false;
  if (granted.hops == HopChoice::always) short_chain = client::entry_hop(answer.hops) == nullptr;
  if (granted.requested_hops == HopChoice::three) short_chain = answer_hop_count(answer) <= 2;
  if (short_chain)
    host.publish(proto::ServiceEvent(proto::service_event::Notice{ReasonCode::CpMultihopUnavailable}));
  // Carrier refusal: an answer to a carrier request says either way.
  const bool cdn_refused = answer.carrier_refused == "cdn_allowance";
  if (granted.carrier_asked || cdn_refused) session.carrier_choice.cdn_refused = cdn_refused;

  granted.answer = std::move(chained.answer);
  granted.sk_priv = chained.sk_priv;
  granted.sk_pub = chained.sk_pub;
  granted.voucher = chained.voucher;
  const std::string location = granted.requested_location;
  const HopChoice hops = granted.requested_hops;
  if (auto up = bring_up_tunnel(session, host, plan.settings, std::move(granted)); !up) {
    QORV_ERROR(kConnectTarget, "bringing the tunnel up failed", {"code", proto::reason_code_text(up.error())},
               {"steps", host.applied.size()});
    fail_connect(session, host, up.error(), plan.kept, location, hops);
  }
}

}  // namespace

namespace {

// The connect's three steps; `kept` learns the plan's teardown settings as
// soon as they are known.
std::optional<ReasonCode> connect_steps(Session& session, LinuxHost& host, const std::string& location, HopChoice hops,
                                        std::optional<proto::TunnelSettings>& kept) {
  auto plan = plan_connect(session, host, location, hops);
  if (!plan) return plan.error().outcome;
  kept = plan->kept;
  auto chained = ask_backend(host, *plan, session.spent_vouchers);
  if (host.connect_cancel->load()) return call_off_connect(session, host);
  if (!chained) {
    fail_connect(session, host, chained.error(), plan->kept, location, hops);
    return std::nullopt;
  }
  apply_grant(session, host, std::move(*plan), std::move(*chained));
  return std::nullopt;
}

}  // namespace

std::optional<ReasonCode> run_connect(Session& session, LinuxHost& host, const std::string& location, HopChoice hops) {
  // Every wait on the backend below ends soon after a disconnect or the stop
  // path raises the cancel.
  if (host.connect_cancel->load()) return ReasonCode::NeServiceUnavailable;
  const access::AccessCancelScope cancel_scope(host.connect_cancel);
  std::optional<proto::TunnelSettings> kept;
  try {
    return connect_steps(session, host, location, hops, kept);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A connect that throws half-way fails like one whose step failed: what
    // it made is taken back and the phase says so, so that neither the host
    // nor the status is left in the middle of a connect.
    QORV_ERROR(kConnectTarget, "the connect ended on an exception; taking back what it made",
               {"error", log::current_exception_text()}, {"steps", host.applied.size()});
    fail_connect(session, host, ReasonCode::CpInternal, kept, location, hops);
    return std::nullopt;
  }
}

}  // namespace qorv::service::session

namespace qorv::service::session {

std::optional<std::vector<core::SocketAddress>> chain_servers(const client::ConnectResponse& answer, HopChoice hops) {
  const client::Hop* exit = client::exit_hop(answer.hops);
  const client::Hop* first = is_multi_hop(hops) ? client::entry_hop(answer.hops) : exit;
  if (!first) return std::nullopt;
  auto server = core::SocketAddress::parse(first->endpoint, core::SocketText::plain);
  if (!server) return std::nullopt;
  std::vector<core::SocketAddress> out{*server};
  if (const client::Hop* other = first == exit ? client::entry_hop(answer.hops) : exit; other && other != first)
    if (auto second = core::SocketAddress::parse(other->endpoint, core::SocketText::plain);
        second && !(second->ip == server->ip))
      out.push_back(*second);
  return out;
}

std::expected<TunnelAddresses, ReasonCode> answer_tunnel_addresses(const client::ConnectResponse& answer,
                                                                   const proto::TunnelSettings& settings) {
  auto v4 = parse_overlay(answer.overlay.v4);
  if (!v4 || v4->v6) return std::unexpected(ReasonCode::CpBadRequest);
  std::optional<core::IpAddress> v6;
  if (!settings.block_ipv6 && answer.overlay.v6) v6 = parse_overlay(*answer.overlay.v6);
  if (v6 && !v6->v6) v6.reset();
  return TunnelAddresses{*v4, v6};
}

std::size_t answer_hop_count(const client::ConnectResponse& answer) {
  if (const auto* exit = client::exit_hop(answer.hops); exit && !exit->via.empty()) return exit->via.size() + 1;
  return answer.hops.size();
}

HopChoice configured_hops(HopChoice hops, bool multihop_capable) {
  return hops == HopChoice::automatic && multihop_capable ? HopChoice::always : hops;
}

std::expected<client::EngineConfig, ReasonCode> session_engine_config(const client::ConnectResponse& answer,
                                                                      HopChoice configured,
                                                                      const client::Market* market,
                                                                      std::optional<std::string> dial_memory,
                                                                      bool port_rotation) {
  client::EngineConfigInputs inputs{market, std::move(dial_memory), port_rotation};
  auto config = client::engine_config_of(
      answer.hops, is_multi_hop(configured) ? client::ChainMode::Relayed : client::ChainMode::Direct, inputs);
  if (!config) return std::unexpected(code_by_name(config.error()));
  return std::move(*config);
}

std::expected<void, ReasonCode> install_route_plan(LinuxHost& host, const hostnet::RoutePlan& plan) {
  return install_session_routes(host, plan);
}

void watch_server(LinuxHost& host, const core::SocketAddress& server) {
  register_network_watch(host, server);
}

}  // namespace qorv::service::session
