// The engine's peers and the exit hop's roads, attached for a connect and
// again for a renewal or a re-chain on the running device. Kept apart from
// the connect's steps: this is the only part of it that drives the
// multipath link and its road driver.
#include <algorithm>
#include <chrono>
#include <memory>

#include "access/cp_request.hpp"
#include "access/system_resolver.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/random.hpp"
#include "qorv-qlink/driver.hpp"
#include "qorv-qlink/engine_roads.hpp"
#include "qorv-qlink/road_choice.hpp"
#include "qorv-qlink/tls_config.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "session/carrier_memory.hpp"
#include "session/connect.hpp"

namespace qorv::service::session {

namespace {

// Logged under the connect's target: one connect reads as one story.
constexpr std::string_view kRoadsLogTarget = "qorv_service::session::connect";

std::expected<void, ReasonCode> apply_engine_configuration(LinuxHost& host, const client::EngineConfig& config,
                                                           const core::Secret32& session_key) {
  auto text = client::render_engine_config(config, session_key.span());
  if (!text) return std::unexpected(access::reason_from_api_code(text.error()));
  if (auto r = host.tunnel_engine->set_engine_config(text->view()); !r) {
    if (r.error().kind != quantum::device::DeviceErrorKind::SetRequest) return std::unexpected(ReasonCode::NeNoTunFd);
    QORV_ERROR(kRoadsLogTarget, "the device rejected the connect configuration", {"errno", r.error().os_error});
    return std::unexpected(ReasonCode::NeSettingsRejected);
  }
  host.net->set_bypass_active(true);
  return {};
}

// The configuration without its endpoints: while roads are attached the
// multipath link, not the engine, owns the peer's endpoint.
client::EngineConfig without_endpoints(client::EngineConfig config) {
  config.peer.endpoint.reset();
  config.peer.relay_endpoint.reset();
  return config;
}

// The roads the session offers the exit hop, from the answer and the
// configuration made of it.
qlink::HopRoadsInput exit_roads_input(const client::ConnectResponse& answer, const client::Hop& exit,
                                      const client::EngineConfig& config) {
  qlink::HopRoadsInput in;
  in.pubkey = config.peer.public_key;
  in.udp_endpoint = config.peer.endpoint.value_or(std::string());
  if (exit.carrier) in.carrier_url = exit.carrier->url;
  if (const auto& relay = config.peer.relay_endpoint) in.relay_endpoint = *relay;
  if (const client::Hop* entry = client::entry_hop(answer.hops); entry && entry->fwd)
    in.forwarding_entry = entry->endpoint;
  in.expires_at = answer.expires_at;
  return in;
}

std::uint64_t wall_seconds(const core::Clock& clock) {
  const auto wall = clock.wall().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
}

// A connect right after start can come before the network watcher's first
// look at the uplink; the carrier memory must still go to this network.
void learn_underlay(LinuxHost& host, const client::Hop& exit) {
  if (host.underlay) return;
  if (auto server = core::SocketAddress::parse(exit.endpoint, core::SocketText::plain))
    if (auto route = host.net->lookup_underlay(server->ip)) host.underlay = std::move(route);
}

// The hop's roads that the catalogue's hold rules leave, the network's
// remembered UDP family first.
qlink::RoadChoice chosen_roads(const LinuxHost& host, const qlink::RoadHop& hop,
                               const strategy::CarrierDescriptor& memory, std::uint64_t now_unix) {
  static const std::vector<std::string> kNoHoldRules;
  const auto& hold_rules = host.catalogue_in_use ? host.catalogue_in_use->engine_hold : kNoHoldRules;
  return qlink::choose_roads(hop.roads(), hold_rules, client::client_version_code(),
                             memory.f && *memory.f > now_unix);
}

quantum::device::QlinkOptions link_options(const strategy::CarrierDescriptor& memory, std::uint64_t now_unix) {
  quantum::device::QlinkOptions options;
  options.seed = core::Random::system().next_u64();
  // UDP found policed on this network lately: the link starts on the
  // carrier road rather than waiting for UDP to fail again.
  if (auto left = strategy::descriptor_seconds_left(memory, now_unix))
    options.policed_until = std::chrono::seconds(*left);
  if (memory.p && *memory.p > now_unix) options.window_end = std::chrono::seconds(*memory.p - now_unix);
  return options;
}

void log_attaching(const qlink::RoadHop& hop, const qlink::RoadChoice& choice,
                   const quantum::device::QlinkOptions& options) {
  const auto policed_for = [&]() -> std::uint64_t {
    if (!options.policed_until) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*options.policed_until).count());
  };
  QORV_INFO("qorv_qlink::runtime::qlink", "qlink runtime: hop", {"endpoints", choice.roads.size()},
            {"unknown", hop.skipped()}, {"truncated", hop.over_limit()}, {"expired", hop.expired()},
            {"held", choice.held}, {"udp_policed", options.policed_until.has_value()}, {"for_s", policed_for()});
}

// How the driver dials a carrier road: past the tunnel, names resolved by
// the system resolver.
std::shared_ptr<const qlink::RoadDialSetup> road_dial_setup(std::shared_ptr<const transport::TlsContext> tls) {
  auto setup = std::make_shared<qlink::RoadDialSetup>();
  setup->url_tls = std::move(tls);
  setup->stream_dialer = qlink::bypass_stream_dialer();
  setup->host_resolver = [](const std::string& name, std::uint16_t port) {
    return access::resolve_host_with_timeout(name, port);
  };
  return setup;
}

// The network the carrier memory is kept for while these roads run.
void note_carrier_network(LinuxHost& host, const std::string& network, bool remembered) {
  std::lock_guard lock(host.carrier_network->mu);
  host.carrier_network->key = network;
  host.carrier_network->remembered = remembered;
}

qlink::RoadDriverOptions driver_options(const LinuxHost& host, std::vector<qlink::Road> roads,
                                        std::shared_ptr<const qlink::RoadDialSetup> setup) {
  return qlink::RoadDriverOptions{
      std::move(roads), std::move(setup),
      [cell = host.carrier_network, dir = host.state_dir, clock = host.clock](std::uint64_t seconds) {
        persist_udp_mark(*cell, dir, static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX)),
                         clock->unix_seconds());
      },
      // The link moving to a stream road means UDP did not get through here
      // either (the link does not always report it policed): held an hour,
      // as the link's own first hold.
      [cell = host.carrier_network, dir = host.state_dir, clock = host.clock](quantum::device::RoadKind kind) {
        if (kind != quantum::device::RoadKind::Udp && kind != quantum::device::RoadKind::Transit &&
            kind != quantum::device::RoadKind::None)
          persist_udp_mark(*cell, dir, 3600, clock->unix_seconds());
      }};
}

}  // namespace

// The engine's peers and the exit hop's roads: the plain UDP endpoint and
// the carrier's WebSocket road (which the road driver opens when the
// engine's multipath link asks for it), or for a hop without a carrier a
// transit road the engine opens itself. A session whose roads come down to
// udp alone (none offered, or the rest held by the catalogue) runs on its
// plain endpoint, as does one whose roads cannot attach.
std::expected<void, ReasonCode> attach_chain(LinuxHost& host, const client::ConnectResponse& answer,
                                             const client::EngineConfig& config,
                                             const core::Secret32& session_key) {
  detach_carrier(host);
  const auto* exit = client::exit_hop(answer.hops);
  const auto plain = [&] { return apply_engine_configuration(host, config, session_key); };
  if (!exit || !config.peer.endpoint) return plain();
  auto fallback = [&](std::string_view why) {
    detach_carrier(host);
    QORV_WARN(kRoadsLogTarget, "qlink: not attached", {"error", why});
    QORV_WARN(kRoadsLogTarget, "qlink did not attach; this session runs on the plain document");
    return plain();
  };
  const qlink::HopRoadsInput roads_in = exit_roads_input(answer, *exit, config);
  auto offered = qlink::offered_roads(roads_in);
  // The udp road alone: the plain endpoint is the whole story.
  if (offered.size() < 2) return plain();
  const auto hop = qlink::RoadHop::of(roads_in.pubkey, std::move(offered), wall_seconds(*host.clock));
  learn_underlay(host, *exit);
  const std::string network = network_key("attach", host.underlay);
  const strategy::CarrierDescriptor memory = read_carrier_memory(host.state_dir, network);
  const std::uint64_t now_unix = static_cast<std::uint64_t>(std::max<std::int64_t>(host.clock->unix_seconds(), 0));
  auto choice = chosen_roads(host, hop, memory, now_unix);
  // With nothing but udp roads left, the plain endpoint carries the session
  // as well as a link would.
  if (!qlink::beyond_udp(choice.roads)) return plain();
  // The build's trust anchors (the carrier presents a public certificate).
  auto tls = qlink::carrier_tls_config(qlink::RootStore{}, true);
  if (!tls) return fallback(tls.error().message());
  auto handle = host.tunnel_engine->engine_handle();
  if (!handle) return fallback("no engine device");
  if (auto r = apply_engine_configuration(host, without_endpoints(config), session_key); !r) return r;
  std::shared_ptr<qlink::RoadDriver> driver = qlink::RoadDriver::make();
  const quantum::device::PeerId peer{quantum::device::PeerIdentity::Session, hop.pubkey()};
  const quantum::device::QlinkOptions options = link_options(memory, now_unix);
  log_attaching(hop, choice, options);
  auto [attached, counts] =
      quantum::device::qlink_attach(*handle, peer, qlink::engine_roads(choice.roads, false), options, driver->sink());
  if (attached != quantum::device::QlinkAttachResult::Attached)
    return fallback(attached == quantum::device::QlinkAttachResult::NoPeer ? "no peer" : "no road");
  note_carrier_network(host, network, options.policed_until.has_value());
  auto run = driver->run(qlink::device_engine_link(handle, peer),
                         driver_options(host, std::move(choice.roads), road_dial_setup(std::move(*tls))));
  if (!run) {
    quantum::device::qlink_detach(*handle, peer);
    return fallback(run.error().message);
  }
  host.carrier = std::move(driver);
  return {};
}

}  // namespace qorv::service::session
