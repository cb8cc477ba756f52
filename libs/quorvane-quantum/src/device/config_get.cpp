#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/path.hpp"

namespace qorv::quantum::device {

namespace {

struct Writer {
  std::string out;
  void line(std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  }
  void num(std::string_view key, std::uint64_t v) { line(key, std::to_string(v)); }
  void flag(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
};

std::string_view path_reason_name(PathReason reason) {
  switch (reason) {
    case PathReason::NoDirectEndpoint: break;
    case PathReason::HandshakeTimeout: return "relay-fallback-handshake-timeout";
    case PathReason::FollowsPeer: return "relay-follows-peer";
  }
  return "relay-fallback-no-direct-endpoint";
}

void write_peer(Writer& w, const Device& d, const Peer& peer) {
  std::lock_guard lock(peer.mutex);
  const bool mesh = peer.identity == PeerIdentity::Mesh;
  const bool on_relay = peer.path.has_value() && peer.relay_endpoint.has_value();

  w.line("public_key", key_hex(peer.public_key));
  if (mesh) {
    w.line("identity", "mesh");
    if (peer.reception.last && peer.tunnel) {
      const auto age = peer.tunnel->now() - *peer.reception.last;
      w.num("mesh_last_rx_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
    }
    if (on_relay) w.line("mesh_via_relay", "true");
  }
  if (peer.exit_serve) w.line("exit_serve", "true");
  if (peer.preshared_key) w.line("preshared_key", key_hex(*peer.preshared_key));
  if (peer.keepalive != 0) w.num("persistent_keepalive_interval", peer.keepalive);
  if (peer.rotation_veto) w.line("port_rotation_interval", "off");
  const PeerTunnel* t = peer.tunnel.get();
  if (peer.pq_mode != PqMode::Off) {
    w.line("pq_state", t ? t->pq_state_name() : "off");
    w.num("pq_resets", t ? t->pq().resets : 0);
    w.num("rx_data_on_control", t ? t->counters().rx_data_on_control : 0);
  }
  if (!peer.rotation) w.line("rotation_state", peer.rotation_veto ? "off:veto" : "off:policy");
  else if (on_relay) w.line("rotation_state", "off:relay");
  else w.line("rotation_state", peer.rotation->state_name);
  if (peer.rotation && peer.rotation->core) {
    const PortRotation& r = *peer.rotation->core;
    w.num("rotations_ok", r.rotations_ok);
    w.num("rotations_failed", r.rotations_failed);
    w.num("rotations_inconclusive", r.rotations_inconclusive);
    w.num("rotation_rescues", r.rotation_rescues);
  }
  if (auto ladder = ladder_state_name(peer.ladder); !ladder.empty()) w.line("mtu_ladder", ladder);
  if (peer.link) {
    const Clock& clock = d.clock ? *d.clock : *system_clock();
    const LinkTime now = clock.monotonic().time_since_epoch() - peer.link->epoch;
    for (const auto& [key, value] : peer.link->link.snapshot(now).lines()) w.line(key, value);
  }
  w.flag("on_home_port", peer.on_home_port);
  w.num("dial_rung", peer.dial_rung);
  if (peer.endpoint) w.line("endpoint", peer.endpoint->to_string());
  if (peer.relay_endpoint) w.line("relay_endpoint", peer.relay_endpoint->to_string());
  const std::optional<SocketAddress>& target = on_relay ? peer.relay_endpoint : peer.endpoint;
  if (on_relay) w.line("path_type", "relay");
  else if (peer.endpoint) w.line("path_type", "direct");
  if (!peer.path) {
    if (peer.endpoint) w.line("path_reason", "direct-endpoint");
  } else {
    w.line("path_reason", path_reason_name(peer.path->reason));
  }
  if (target) w.num("active_remote_port", target->port);
  if (t && t->peer_ports()) w.line("peer_ports", PortSet{*t->peer_ports()}.to_string());
  for (const auto& n : peer.allowed_ips.list()) w.line("allowed_ip", n.to_string());
  if (t && t->current_session()) {
    auto ns = t->timers().last_handshake_wall.count();
    if (ns < 0) ns = 0;
    w.num("last_handshake_time_sec", static_cast<std::uint64_t>(ns / 1'000'000'000));
    w.num("last_handshake_time_nsec", static_cast<std::uint64_t>(ns % 1'000'000'000));
  }
  const ::qorv::quantum::PeerCounters none{};
  const auto& tc = t ? t->counters() : none;
  // Only counters something advances are written: the tunnel's own.
  w.num("rx_bytes", tc.rx_bytes);
  w.num("tx_bytes", tc.tx_bytes);
  w.num("tx_packets", tc.tx_packets);
  w.num("rx_packets", tc.rx_packets);
  w.num("tx_keepalives", tc.tx_keepalives);
  w.num("rx_keepalives", tc.rx_keepalives);
  w.num("rx_data_packets", tc.rx_data_packets);
  w.num("rx_data_wire_bytes", tc.rx_data_wire_bytes);
  w.num("tx_ledgers", tc.tx_ledgers);
  w.num("rx_ledgers", tc.rx_ledgers);
  w.num("tx_probes", tc.tx_probes);
  w.num("rx_probes", tc.rx_probes);
  w.num("handshake_inits_sent", tc.initiations_sent);
  const LedgerState* ledgers = t ? &t->ledgers() : nullptr;
  if (ledgers && ledgers->latest) {
    const auto& l = *ledgers->latest;
    w.num("peer_handshake_inits_received", l.record.initiations_received);
    w.num("peer_packets_sent_to_us", l.record.packets_sent);
    w.num("peer_packets_received_from_us", ledgers->peer_received_from_us());
    w.num("peer_source_port_as_seen", l.record.source_port);
    w.num("peer_egress_ok", l.record.flags & kLedgerEgressOk);
    w.num("tx_packets_at_last_ledger", l.own_packets_sent);
    w.num("tx_data_packets_at_last_ledger", l.own_data_packets_sent);
  }
  if (ledgers && ledgers->exit) {
    const auto& l = *ledgers->exit;
    w.num("exit_packets_received_from_us", l.record.packets_received + ledgers->exit_baseline);
    w.num("exit_packets_sent_to_us", l.record.packets_sent);
    w.num("exit_egress_ok", l.record.flags & kLedgerEgressOk);
    w.num("tx_data_packets_at_exit_ledger", l.own_data_packets_sent);
  }
  // What the peer said it sent against what arrived here, as of its last
  // ledger.
  w.num("packets_expected", ledgers && ledgers->latest ? ledgers->latest->record.packets_sent : 0);
  w.num("packets_received", tc.rx_packets);
  w.num("replay_invalid_counter", tc.replay_invalid_counter);
  w.num("replay_duplicate_counter", tc.replay_duplicate_counter);
  if (t) {
    // The stamps start at the tunnel's creation: a stamp still there means
    // nothing was received (or sent) yet.
    const auto& tm = t->timers();
    const Instant now = t->now();
    auto idle_ms = [now](Instant at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now - at, Instant{0}));
      return static_cast<std::uint64_t>(ms.count());
    };
    if (tm.last_packet_received > tm.created || tc.rx_packets != 0)
      w.num("rx_idle_ms", idle_ms(tm.last_packet_received));
    if (tm.last_packet_sent > tm.created || tc.tx_packets != 0) w.num("tx_idle_ms", idle_ms(tm.last_packet_sent));
  }
}

}  // namespace

SecretText write_status(const Device& d) {
  Writer w;
  w.out.reserve(1024 + d.peers.size() * 900);
  const auto& session = d.identity(PeerIdentity::Session);
  const auto& mesh = d.identity(PeerIdentity::Mesh);
  if (session.private_key) {
    w.line("private_key", key_hex(*session.private_key));
    w.line("own_public_key", key_hex(session.public_key));
  }
  if (d.listeners.listen_port != 0) w.num("listen_port", d.listeners.listen_port);
  if (mesh.private_key) w.line("mesh_public_key", key_hex(mesh.public_key));
  if (d.listeners.mesh_listen_port != 0) w.num("mesh_listen_port", d.listeners.mesh_listen_port);
  if (d.options.mesh_default_route) w.line("mesh_default_route", "true");
  w.num("mtu", d.tun ? d.tun->mtu : 0);
  if (d.options.fwmark != 0) w.num("fwmark", d.options.fwmark);
  if (d.options.advertised_ports) w.line("advertised_ports", d.options.advertised_ports->to_string());
  if (d.options.ports) w.line("ports", d.options.ports->to_string());
  if (d.options.padding) w.line("padding", d.options.padding->to_string());
  if (d.options.obfuscation) w.line("obfuscation", obfuscation_mode_name(*d.options.obfuscation));
  w.flag("rotation_ready", d.options.rotation_ready);
  if (!d.options.rotation_ladder) w.line("rotation_ladder", "false");
  w.num("path_challenges_answered", d.path_challenges_answered.load(std::memory_order_relaxed));
  std::uint64_t own_mapping_peers = 0;
  for (const auto& [id, peer] : d.peers) {
    std::lock_guard lock(peer->mutex);
    if (peer->tunnel && own_mapping_flag(*peer, peer->tunnel->now()) == 1) ++own_mapping_peers;
  }
  w.num("own_mapping_peers", own_mapping_peers);
  w.num("own_mapping_keepalive", 25);
  {
    std::lock_guard lock(d.dial_memory_mutex);
    w.line("dial_memory", d.dial_memory.to_string(unix_day_today()));
  }
  const std::uint64_t pq_exchanges = d.pq_shared->exchanges.load(std::memory_order_relaxed);
  const std::uint64_t pq_refused = d.pq_shared->refused.load(std::memory_order_relaxed);
  if (d.options.pq_mode != PqMode::Off || pq_exchanges != 0 || pq_refused != 0) {
    w.line("pq_psk", pq_mode_name(d.options.pq_mode));
    w.num("pq_exchanges", pq_exchanges);
    w.num("pq_refused", pq_refused);
  }
  for (auto group : {PeerIdentity::Session, PeerIdentity::Mesh})
    for (const auto& [id, peer] : d.peers)
      if (id.identity == group) write_peer(w, d, *peer);
  return SecretText(std::move(w.out));
}

SecretText engine_write_status(DeviceHandle& handle) {
  auto guard = handle.lock()->read();
  return write_status(*guard);
}

}  // namespace qorv::quantum::device
