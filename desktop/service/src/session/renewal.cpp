/*
 * Keeps a connected session alive as its answer nears expiry, on every pass through
 * session_upkeep. A renewal asks once per answer, with a sibling voucher of the same key, for a
 * fresh answer and applies it only when the servers match. A ticket check refreshes the voucher
 * supply once the live voucher is the last one for the location. A re-chain spends the live
 * voucher for a new chain and moves the running device, routes and push channel onto it. After
 * expiry the session reconnects in place. Every backend wait lets go of the session, so each step
 * re-finds the live session afterwards and gives up if it changed.
 */
#include "session/renewal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "access/access_stack.hpp"
#include "access/cp_request.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-client/tickets.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/secret.hpp"
#include "quorvane-log/log.hpp"
#include "session/backend_wait.hpp"
#include "session/carrier_memory.hpp"
#include "session/connect.hpp"
#include "session/push_channel.hpp"
#include "session/timing.hpp"
#include "session/upkeep.hpp"
#include "vouchers/chain.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kChainTarget = "qorv_service::session::chain";
// How close to the answer's expiry a renewal may start, in the units `now` and `expires_at` share.
constexpr std::int64_t kRenewLead = 1800;
// The least monotonic time, in seconds, between two chain switches; it gates both the re-chain and
// the expiry reconnect.
constexpr std::int64_t kRechainSpacing = 180;

using core::saturating_add;

bool multi_hop(HopChoice hops) { return hops == HopChoice::always || hops == HopChoice::three; }

// The market of the country the session was connected from, as the connect
// looked it up.
struct MarketView {
  const client::Market* market = nullptr;
  bool multihop_capable = false;
  std::optional<std::string> transit_cc;
};

// The country comes from the host's region before the settings' region and is upper-cased in place
// before the lookup, so transit_cc is upper-case too. With no country, no catalogue in use or no
// market for the country, the view is empty: no market, not multi-hop capable, no transit.
MarketView market_view(const Session& session, const LinuxHost& host, const proto::TunnelSettings& settings) {
  MarketView out;
  std::optional<std::string> country = host.region ? host.region : settings.region;
  if (!country || !host.catalogue_in_use) return out;
  std::transform(country->begin(), country->end(), country->begin(), [](unsigned char c) { return std::toupper(c); });
  out.market = client::market_for_country(host.catalogue_in_use->markets, *country);
  if (!out.market) return out;
  out.multihop_capable = out.market->hops > 1;
  if (out.market->use_relay && !session.carrier_choice.transit_yielded) out.transit_cc = country;
  return out;
}

// Builds the chain request shared by renewal and re-chain from the live location, the settings and
// the market view; `hops` is the requested hops for a renewal and the live hops for a re-chain.
vouchers::ChainRequest upkeep_request(const Session& session, const LinuxHost& host,
                                      const proto::TunnelSettings& settings, const MarketView& market, HopChoice hops,
                                      std::int64_t now) {
  vouchers::ChainRequest request;
  request.location = session.live->requested_location;
  request.transit_cc = market.transit_cc;
  request.hops = hops;
  request.ipv6 = !settings.block_ipv6;
  request.multihop = multi_hop(configured_hops(hops, market.multihop_capable));
  request.port_rotation = settings.port_rotation;
  request.manual_route = !settings.routing.network_aware;
  // Only a connect, which reads the network's memory, prefers a WebSocket
  // carrier.
  request.carrier_race =
      carrier_asked(session.hop_override.value_or(hops), carrier_road_allowed(host.carrier_allowance->get(), now));
  request.carrier_ws = false;
  request.forward = session.carrier_choice.remembered;
  return request;
}

// The connect's road, given the access stack's control-plane send when it has none and the host
// has an access stack; with neither it keeps the empty send.
vouchers::ChainRoad chain_road(const LinuxHost& host) {
  vouchers::ChainRoad road = host.connect_road;
  if (!road.send && host.access) road.send = access::handle_cp_send(host.access);
  return road;
}

// Recomputes the deadlines from the answer's expiry with system randomness. A re-chain passes
// false and keeps the old renew_at. The renewal state is rebuilt from its tried flag alone, so
// every other field (failures, retry time, notice, ticket check) returns to its default for the
// new answer.
void set_deadlines(LiveSession& live, std::int64_t now, bool renew_too) {
  const auto d = session_deadlines(live.answer.expires_at, now, core::Random::system());
  if (renew_too) live.renew_at = d.renew_at;
  live.ends_soon_at = d.ends_soon_at;
  live.refresh_at = d.refresh_at;
  live.renewal = RenewalState{live.renewal.tried};
}

// A sibling voucher of the live key for the live location: unexpired, not
// the one the session was made with, the newest minted (the later of equals).
std::optional<std::uint64_t> sibling_voucher(const LinuxHost& host, const LiveSession& live, std::int64_t now) {
  const vouchers::Voucher* best = nullptr;
  for (const auto& v : host.vouchers.ring.vouchers) {
    // A voucher whose expiry equals `now` already counts as expired.
    if (client::ticket_expires_at(v) <= now || v.key != live.session_pub) continue;
    if (vouchers::voucher_id(v) == live.voucher) continue;
    if (v.binding != vouchers::Stamp::Target && v.binding != vouchers::Stamp::Sibling) continue;
    if (v.target != live.requested_location) continue;
    if (!best || v.minted_at >= best->minted_at) best = &v;
  }
  if (!best) return std::nullopt;
  return vouchers::voucher_id(*best);
}

// The renewal's, the ticket check's and the re-chain's waits on the backend
// run without the Runner lock, as a connect's does (wait_on_backend): the
// paths that change the session wait for them to end, and a disconnect or
// the stop path calls them off.

// After such a wait: the live session the request was made for (its
// voucher) is still there and nothing called the request off.
LiveSession* still_live(Session& session, const LinuxHost& host, std::uint64_t voucher) {
  // The cancel flag is read first, so a disconnect under way drops the answer even when the
  // session still looks connected; the voucher comparison catches a reconnect that put a new live
  // session in place during the wait.
  if (host.connect_cancel->load() || !phase_is_connected_family(session.phase.kind)) return nullptr;
  if (!session.live || session.live->voucher != voucher) return nullptr;
  return &*session.live;
}

// Only the exit hop's key and endpoint and the overlay are compared; an answer with no exit hop
// never matches.
bool same_servers(const client::ConnectResponse& a, const client::ConnectResponse& b) {
  const auto* x = client::exit_hop(a.hops);
  const auto* y = client::exit_hop(b.hops);
  return x && y && x->pubkey == y->pubkey && x->endpoint == y->endpoint && a.overlay == b.overlay;
}

// Runs at most once per answer: with expires_at 10000 it waits while now < 8200 and tries at now
// 8200. tried is set before any step, so a missing sibling or a refusal leaves the rest to the
// re-chain.
void renew(Session& session, LinuxHost& host, std::int64_t now) {
  LiveSession* held = &*session.live;
  if (held->renewal.tried || saturating_add(now, kRenewLead) < held->answer.expires_at) return;
  held->renewal.tried = true;
  const auto id = sibling_voucher(host, *held, now);
  if (!id) {
    QORV_DEBUG(kChainTarget, "no sibling voucher; the session waits for its re-chain");
    return;
  }
  auto settings = held_settings(host);
  // Without the held settings the key's vouchers are dropped and nothing is asked.
  if (!settings) return vouchers::forget_session_vouchers(host.vouchers.ring, held->session_pub);
  const MarketView market = market_view(session, host, *settings);
  const auto request = upkeep_request(session, host, *settings, market, held->requested_hops, now);
  // Kept by value because `held` may point at a session that is gone once the wait ends; only
  // still_live's result is used after it.
  const std::uint64_t asked_for = held->voucher;
  // The supply and road are taken before the lock is let go; the lambda runs during the wait.
  auto got = wait_on_backend(host, [&, supply = voucher_supply(host), road = chain_road(host)] {
    return vouchers::attempt_with_voucher(host.vouchers, supply, road, *id, request);
  });
  LiveSession* still = still_live(session, host, asked_for);
  if (!still) {
    QORV_INFO(kChainTarget, "the session changed while its renewal waited; the answer is dropped");
    return;
  }
  LiveSession& live = *still;
  // Any refusal drops every voucher of the session key, so the same sibling is not offered again.
  const auto forget = [&] { vouchers::forget_session_vouchers(host.vouchers.ring, live.session_pub); };
  if (!got) {
    QORV_INFO(kChainTarget, "renewal refused", {"code", proto::reason_code_text(got.error().code)});
    return forget();
  }
  if (!same_servers(live.answer, got->answer)) {
    QORV_INFO(kChainTarget, "renewal answered with other servers; dropped");
    return forget();
  }
  const HopChoice configured = configured_hops(live.requested_hops, market.multihop_capable);
  auto config = session_engine_config(got->answer, configured, market.market, read_dial_memory(host.state_dir),
                                      settings->port_rotation);
  if (!config) return forget();
  // An answer that changes nothing the engine holds (the dial memory aside)
  // is not applied again, unless the old one is about to lapse.
  bool unchanged = false;
  // The comparison is made only while the old answer has more than 300 left; with 200 left the new
  // answer is always attached.
  if (live.answer.expires_at > saturating_add(now, 300)) {
    // The old configuration is built without dial memory and the new one has its dial memory
    // cleared, so a changed dial memory alone does not count as a change.
    auto before = session_engine_config(live.answer, configured, market.market, std::nullopt, settings->port_rotation);
    client::EngineConfig after = *config;
    after.dial_memory.reset();
    unchanged = before && *before == after &&
                core::equal_ct(live.session_priv.span(), got->sk_priv.span());
  }
  if (!unchanged)
    if (auto r = attach_chain(host, got->answer, *config, got->sk_priv); !r) return forget();
  // The push channel is restarted in every case, since the new answer brings its own URL and
  // secret.
  start_push_channel(host, got->answer.push.ws, got->answer.session_secret);
  QORV_INFO(kChainTarget, "session renewed", {"expires_at", got->answer.expires_at}, {"reapplied", !unchanged});
  live.session_pub = got->sk_pub;
  live.session_priv = got->sk_priv;
  live.voucher = *id;
  live.answer = std::move(got->answer);
  // Renewal passes true: the new answer gets a fresh renew_at as well.
  set_deadlines(live, now, true);
  // Cleared after set_deadlines so the new answer can be renewed in its turn.
  live.renewal.tried = false;
  live.multi_hop = multi_hop(live.hops);
}

// Runs once per answer after refresh_at, and only when the location has no voucher other than the
// live one; while another exists it returns without marking the check done and looks again next
// pass.
void check_tickets(LiveSession& live, LinuxHost& host, std::int64_t now) {
  if (live.renewal.tickets_checked || now < live.refresh_at) return;
  const auto supply = voucher_supply(host);
  const auto ids = vouchers::vouchers_for_location(host.vouchers, supply, live.requested_location);
  if (std::any_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return id != live.voucher; })) return;
  live.renewal.tickets_checked = true;
  wait_on_backend(host, [&] { vouchers::refresh_vouchers(host.vouchers, supply); });
}

// The new chain's routes: the server host routes follow the servers, the
// split-tunnel prefixes stay, the tunnel addresses are the new ones.
hostnet::RoutePlan rechained_plan(const hostnet::RoutePlan& old, const std::vector<core::SocketAddress>& old_servers,
                                  const std::vector<core::SocketAddress>& new_servers, const proto::TunnelSettings& settings,
                                  const core::IpAddress& v4, const std::optional<core::IpAddress>& v6) {
  // Split-tunnel entries that do not parse are skipped.
  std::vector<hostnet::IpPrefix> split;
  for (const auto& entry : settings.split_tunnel_exclude)
    if (auto p = hostnet::parse_ip_prefix(entry, hostnet::PrefixText::entered)) split.push_back(*p);
  auto listed = [](const std::vector<hostnet::IpPrefix>& list, const hostnet::IpPrefix& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // Old server host routes are removed unless a split prefix covers them or a new server keeps the
  // address; each new server's host prefix is added once. With old servers A and B and new servers
  // B and C, A's route goes, B's stays and C's is added.
  hostnet::RoutePlan plan = old;
  for (const auto& s : old_servers) {
    const auto prefix = hostnet::host_prefix(s.ip);
    if (listed(split, prefix)) continue;
    if (std::any_of(new_servers.begin(), new_servers.end(), [&](const auto& n) { return n.ip == s.ip; }))
      continue;
    std::erase(plan.exclusions, prefix);
  }
  for (const auto& s : new_servers)
    if (const auto prefix = hostnet::host_prefix(s.ip); !listed(plan.exclusions, prefix))
      plan.exclusions.push_back(prefix);
  plan.tunnel_v4 = v4;
  plan.tunnel_v6 = v6;
  return plan;
}

// Copies of the live key, voucher, expiry and answer are taken before the wait, since `live` must
// not be used to find them after it.
void rechain(Session& session, LinuxHost& host, std::int64_t now) {
  LiveSession& live = *session.live;
  const std::int64_t expiry = live.answer.expires_at;
  const auto old_pub = live.session_pub;
  const std::uint64_t old_voucher = live.voucher;
  const client::ConnectResponse old_answer = live.answer;

  auto settings = held_settings(host);
  if (!settings) return rechain_failed(session, host, now, expiry, settings.error());
  const MarketView market = market_view(session, host, *settings);
  const auto request = upkeep_request(session, host, *settings, market, live.hops, now);
  QORV_INFO(kChainTarget, "re-chain", {"location", live.requested_location});
  // The live voucher is passed as spent, so the chain does not use it again.
  const std::vector<std::uint64_t> spent{old_voucher};
  auto got = wait_on_backend(host, [&, supply = voucher_supply(host), road = chain_road(host)] {
    return vouchers::run_chain(host.vouchers, supply, road, request, spent);
  });
  if (!still_live(session, host, old_voucher)) {
    QORV_INFO(kChainTarget, "the session changed while its re-chain waited; the answer is dropped");
    // A chain that arrived for a session no longer there is discarded with its voucher.
    if (got) vouchers::forget_voucher(host.vouchers.ring, got->voucher);
    return;
  }
  if (!got) return rechain_failed(session, host, now, expiry, got.error().code);
  // Each refusal before the device switches drops only the new voucher; the old key and its
  // vouchers stay in use and the back-off is recorded.
  const auto refuse = [&](ReasonCode code) {
    vouchers::forget_voucher(host.vouchers.ring, got->voucher);
    rechain_failed(session, host, now, expiry, code);
  };

  const auto addresses = answer_tunnel_addresses(got->answer, *settings);
  if (!addresses) return refuse(addresses.error());
  const core::IpAddress& v4 = addresses->v4;
  const std::optional<core::IpAddress>& v6 = addresses->v6;
  const auto servers = chain_servers(got->answer, live.hops);
  if (!servers) return refuse(ReasonCode::CpBadRequest);
  // With no readable old servers the list is empty, so no old route is removed and the watch is
  // moved.
  const auto old_servers = chain_servers(old_answer, live.hops).value_or(std::vector<core::SocketAddress>{});

  auto config = session_engine_config(got->answer, configured_hops(live.hops, market.multihop_capable), market.market,
                                      read_dial_memory(host.state_dir), settings->port_rotation);
  if (!config) return refuse(config.error());
  // Taken before the attach so the switch time covers the device change.
  const core::MonoTime switch_started = host.clock->monotonic();
  if (auto r = attach_chain(host, got->answer, *config, got->sk_priv); !r) return refuse(r.error());

  // From here the running device carries the new chain: a failure can only
  // reconnect.
  const auto fall_back = [&] {
    vouchers::forget_session_vouchers(host.vouchers.ring, got->sk_pub);
    reconnect_in_place(session, host, now);
  };
  if (auto r = host.net->readdress_tunnel(v4, v6, live.mtu); !r) return fall_back();
  host.device.addressed(*addresses);
  // The route plan is copied under the host-state lock and worked on outside it.
  std::optional<hostnet::RoutePlan> held;
  {
    std::lock_guard l(host.host_state->mu);
    held = host.host_state->route_plan;
  }
  if (held) {
    const auto plan = rechained_plan(*held, old_servers, *servers, *settings, v4, v6);
    // A plan equal to the installed one is not installed again.
    if (!(plan == *held))
      if (auto r = install_route_plan(host, plan); !r) return fall_back();
  }
  // The old key's vouchers are dropped only once the device, addresses and routes carry the new
  // chain.
  vouchers::forget_session_vouchers(host.vouchers.ring, old_pub);
  auto address_at = [](const std::vector<core::SocketAddress>& list, std::size_t i) {
    return i < list.size() ? std::optional(list[i].ip) : std::nullopt;
  };
  // The network watch moves to the first new server when either of the first two server addresses
  // differs; a change further down the list leaves it.
  if (address_at(old_servers, 0) != address_at(*servers, 0) || address_at(old_servers, 1) != address_at(*servers, 1)) {
    unregister_network_watch(host);
    watch_server(host, servers->front());
  }
  const auto dns = dns_servers(*settings, got->answer.dns, v6.has_value());
  live.probe_source = v4;
  live.probe_destination.reset();
  // The probe goes to the first IPv4 DNS server; with only IPv6 servers there is no probe
  // destination.
  for (const auto& d : dns)
    if (!d.v6) {
      live.probe_destination = d;
      break;
    }
  start_push_channel(host, got->answer.push.ws, got->answer.session_secret);

  live.session_pub = got->sk_pub;
  live.session_priv = got->sk_priv;
  live.voucher = got->voucher;
  live.install_sent = got->answer.install == "sent";
  live.multi_hop = multi_hop(live.hops);
  session.chain_switch.roads_before = roads_text(old_answer);
  session.chain_switch.roads_after = roads_text(got->answer);
  session.chain_switch.started_at = switch_started;
  live.answer = std::move(got->answer);
  // A re-chain passes false, keeping the renew_at the previous answer set.
  set_deadlines(live, now, false);
  // Restarts the spacing that gates the next re-chain and the expiry reconnect.
  live.chained_at = host.clock->monotonic();
  QORV_INFO(kChainTarget, "chain switched", {"from", *session.chain_switch.roads_before}, {"to", *session.chain_switch.roads_after},
            {"expires_at", live.answer.expires_at});
  session.connected_at = switch_started;
  session.chain_switch.in_flight = true;
}

}  // namespace

std::string roads_text(const client::ConnectResponse& answer) {
  std::string out = "udp";
  // For an exit with a carrier and an entry that forwards this yields "udp+cdn+transit".
  if (const auto* exit = client::exit_hop(answer.hops); exit && exit->carrier) out += "+cdn";
  if (const auto* entry = client::entry_hop(answer.hops); entry && entry->fwd) out += "+transit";
  return out;
}

void rechain_failed(Session& session, const LinuxHost& host, std::int64_t now, std::int64_t expiry, ReasonCode code,
                    core::Random& random) {
  // The delay is chosen from the failure count before it grows, and the count stops at its largest
  // value. The notice goes out once per answer, since set_deadlines clears the flag. A quota,
  // data-cap or no-voucher code is published as it is at once; any other code waits until the
  // retry would fall at or after expiry. With expiry 5000, now 4900 and a delay of 120, the retry
  // at 5020 publishes NeSessionEndsSoon.
  if (!session.live) return;
  LiveSession& live = *session.live;
  const std::int64_t delay = retry_delay(live.renewal.rechain_failures, random);
  if (live.renewal.rechain_failures != std::numeric_limits<std::uint32_t>::max()) ++live.renewal.rechain_failures;
  live.renewal.rechain_retry_at = saturating_add(now, delay);
  QORV_WARN(kChainTarget, "re-chain failed", {"code", proto::reason_code_text(code)},
            {"failures", live.renewal.rechain_failures}, {"retry_at", live.renewal.rechain_retry_at});
  if (live.renewal.rechain_notice_sent) return;
  ReasonCode notice = code;
  if (code != ReasonCode::CpQuotaExceeded && code != ReasonCode::CpDataCapReached && code != ReasonCode::NeNoVoucher) {
    if (live.renewal.rechain_retry_at < expiry) return;
    notice = ReasonCode::NeSessionEndsSoon;
  }
  live.renewal.rechain_notice_sent = true;
  host.publish(proto::ServiceEvent(proto::service_event::Notice{notice}));
}

void session_upkeep(Session& session, LinuxHost& host, std::int64_t now) {
  // Each step may reconnect or drop the session, so the live session is checked again after each
  // one.
  if (!phase_is_connected_family(session.phase.kind) || !session.live) return;
  renew(session, host, now);
  if (!session.live) return;
  check_tickets(*session.live, host, now);
  if (!session.live || host.connect_cancel->load()) return;
  const core::MonoTime mono = host.clock->monotonic();
  const bool spaced = mono - session.live->chained_at >= std::chrono::seconds(kRechainSpacing);
  const LiveSession& live = *session.live;
  // A re-chain needs an unexpired answer, the spacing since the last chain, ends_soon_at reached
  // and any back-off over.
  if (now < live.answer.expires_at && spaced && now >= live.ends_soon_at && now >= live.renewal.rechain_retry_at)
    rechain(session, host, now);
  if (!session.live) return;
  // Past expiry the session reconnects in place with a NeRenewGap notice, but not within the
  // spacing of a chain switch, which gives a fresh chain time to report a later expiry.
  if (now >= session.live->answer.expires_at &&
      host.clock->monotonic() - session.live->chained_at >= std::chrono::seconds(kRechainSpacing)) {
    host.publish(proto::ServiceEvent(proto::service_event::Notice{ReasonCode::NeRenewGap}));
    reconnect_in_place(session, host, now);
  }
}

}  // namespace qorv::service::session
