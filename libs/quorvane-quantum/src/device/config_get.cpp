/*
 * Builds a read-only snapshot of the device for a status request. read_status copies the
 * device-wide settings, counters and identity keys into an EngineStatus, then appends one
 * PeerStatus per peer, built by read_peer while that peer's mutex is held. engine_status and
 * engine_write_status take a read guard on the handle first; read_status and write_status expect
 * the caller to already hold the device. write_status turns the same snapshot into SecretText
 * through write_status_text.
 */
#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/path.hpp"

namespace qorv::quantum::device {

namespace {

// NoDirectEndpoint breaks out of the switch, so it shares the fallback text with any value outside
// the enum.
std::string_view path_reason_name(PathReason reason) {
  switch (reason) {
    case PathReason::NoDirectEndpoint: break;
    case PathReason::HandshakeTimeout: return "relay-fallback-handshake-timeout";
    case PathReason::FollowsPeer: return "relay-follows-peer";
  }
  return "relay-fallback-no-direct-endpoint";
}

// Runs with the device already held by read_status and locks the peer's own mutex, so all the
// fields come from one moment of this peer; any field not set here keeps its PeerStatus default.
PeerStatus read_peer(const Device& d, const Peer& peer) {
  std::lock_guard lock(peer.mutex);
  PeerStatus p;
  const bool mesh = peer.identity == PeerIdentity::Mesh;
  // The peer counts as relayed only when it has both a chosen path and a relay endpoint. This flag
  // picks the reported target port and overrides the rotation state with "off:relay".
  const bool on_relay = peer.path.has_value() && peer.relay_endpoint.has_value();

  p.public_key = peer.public_key;
  if (mesh) {
    p.mesh = true;
    if (peer.reception.last && peer.tunnel) {
      // The age is measured on the tunnel's clock, so it needs both a reception stamp and a
      // tunnel; without either, mesh_last_rx_ms stays unset.
      const auto age = peer.tunnel->now() - *peer.reception.last;
      p.mesh_last_rx_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    }
    p.mesh_via_relay = on_relay;
  }
  p.exit_serve = peer.exit_serve;
  if (peer.preshared_key) p.preshared_key.emplace(std::span<const std::uint8_t, 32>(*peer.preshared_key));
  if (peer.keepalive != 0) p.persistent_keepalive_interval = peer.keepalive;
  // A vetoed peer reports its rotation interval as Off, whatever the device-wide interval is.
  if (peer.rotation_veto) p.port_rotation_interval = DurationValue{DurationValue::Kind::Off, 0};
  const PeerTunnel* t = peer.tunnel.get();
  // The post-quantum fields appear only for a peer whose mode is not Off; a peer without a tunnel
  // reports "off" and zeros.
  if (peer.pq_mode != PqMode::Off) {
    p.pq_state = std::string(t ? t->post_quantum().pq_state_name() : "off");
    p.pq_resets = t ? t->post_quantum().pq().resets : 0;
    p.rx_data_on_control = t ? t->counters().rx_data_on_control : 0;
  }
  // The order matters: having no rotation object comes first, then the relay check, which hides a
  // live rotation's own state name.
  if (!peer.rotation) p.rotation_state = peer.rotation_veto ? "off:veto" : "off:policy";
  else if (on_relay) p.rotation_state = "off:relay";
  else p.rotation_state = std::string(peer.rotation->state_name);
  if (peer.rotation && peer.rotation->core) {
    const PortRotation& r = *peer.rotation->core;
    p.rotations_ok = r.rotations_ok;
    p.rotations_failed = r.rotations_failed;
    p.rotations_inconclusive = r.rotations_inconclusive;
    p.rotation_rescues = r.rotation_rescues;
  }
  if (auto ladder = ladder_state_name(peer.ladder); !ladder.empty()) p.mtu_ladder = std::string(ladder);
  if (peer.link) {
    const Clock& clock = d.timer_clock();
    // The link snapshot is taken at the time since the link's epoch on the device's timer clock,
    // not on the tunnel's clock.
    const LinkTime now = clock.monotonic().time_since_epoch() - peer.link->epoch;
    p.qlink = peer.link->link.snapshot(now).lines();
  }
  p.on_home_port = peer.on_home_port;
  p.dial_rung = peer.dial_rung;
  p.endpoint = peer.endpoint;
  p.relay_endpoint = peer.relay_endpoint;
  // path_type stays unset when the peer has neither a relay path nor an endpoint, and then no
  // active port is reported either.
  const std::optional<SocketAddress>& target = on_relay ? peer.relay_endpoint : peer.endpoint;
  if (on_relay) p.path_type = "relay";
  else if (peer.endpoint) p.path_type = "direct";
  // With a path, its reason is reported even when path_type says "direct" because the relay
  // endpoint is missing.
  if (!peer.path) {
    if (peer.endpoint) p.path_reason = "direct-endpoint";
  } else {
    p.path_reason = std::string(path_reason_name(peer.path->reason));
  }
  if (target) p.active_remote_port = target->port;
  if (t && t->extensions().peer_ports()) p.peer_ports = PortSet{*t->extensions().peer_ports()};
  for (const auto& n : peer.allowed_ips.list()) p.allowed_ips.emplace_back(n.addr, n.prefix);
  if (t && t->sessions().current_session()) {
    // The wall-clock nanoseconds are split into seconds and a remainder, with negative values
    // clamped to zero: 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    auto ns = t->timers().last_handshake_wall.count();
    if (ns < 0) ns = 0;
    p.last_handshake = PeerStatus::Handshake{static_cast<std::uint64_t>(ns / 1'000'000'000),
                                             static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  // A peer without a tunnel reads from a value-initialised PeerCounters, so every counter below
  // reports zero.
  const ::qorv::quantum::PeerCounters none{};
  const auto& tc = t ? t->counters() : none;
  // Only counters something advances are reported: the tunnel's own.
  p.rx_bytes = tc.rx_bytes;
  p.tx_bytes = tc.tx_bytes;
  p.tx_packets = tc.tx_packets;
  p.rx_packets = tc.rx_packets;
  p.tx_keepalives = tc.tx_keepalives;
  p.rx_keepalives = tc.rx_keepalives;
  p.rx_data_packets = tc.rx_data_packets;
  p.rx_data_wire_bytes = tc.rx_data_wire_bytes;
  p.tx_ledgers = tc.tx_ledgers;
  p.rx_ledgers = tc.rx_ledgers;
  p.tx_probes = tc.tx_probes;
  p.rx_probes = tc.rx_probes;
  p.handshake_inits_sent = tc.initiations_sent;
  const LedgerState* ledgers = t ? &t->ledgers() : nullptr;
  // The peer's own counts come from its latest ledger; peer_received_from_us is computed by
  // LedgerState rather than read from the record.
  if (ledgers && ledgers->latest) {
    const auto& l = *ledgers->latest;
    p.peer_handshake_inits_received = l.record.initiations_received;
    p.peer_packets_sent_to_us = l.record.packets_sent;
    p.peer_packets_received_from_us = ledgers->peer_received_from_us();
    p.peer_source_port_as_seen = l.record.source_port;
    p.peer_egress_ok = (l.record.flags & kLedgerEgressOk) != 0;
    p.tx_packets_at_last_ledger = l.own_packets_sent;
    p.tx_data_packets_at_last_ledger = l.own_data_packets_sent;
  }
  if (ledgers && ledgers->exit) {
    const auto& l = *ledgers->exit;
    // The exit's received count is offset by exit_baseline, while its sent count is reported raw.
    p.exit_packets_received_from_us = l.record.packets_received + ledgers->exit_baseline;
    p.exit_packets_sent_to_us = l.record.packets_sent;
    p.exit_egress_ok = (l.record.flags & kLedgerEgressOk) != 0;
    p.tx_data_packets_at_exit_ledger = l.own_data_packets_sent;
  }
  // What the peer said it sent against what had arrived here when its last
  // ledger did: both counts of one instant, however late the reply is asked
  // for.
  p.packets_expected = ledgers && ledgers->latest ? ledgers->latest->record.packets_sent : 0;
  p.packets_received = ledgers && ledgers->latest ? ledgers->latest->own_packets_received : 0;
  p.replay_invalid_counter = tc.replay_invalid_counter;
  p.replay_duplicate_counter = tc.replay_duplicate_counter;
  if (t) {
    // The stamps start at the tunnel's creation: a stamp still there means
    // nothing was received (or sent) yet.
    const auto& tm = t->timers();
    const Instant now = t->now();
    // A stamp ahead of now gives 0 instead of a wrapped huge value.
    auto idle_ms = [now](Instant at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now - at, Instant{0}));
      return static_cast<std::uint64_t>(ms.count());
    };
    // A stamp that has moved past creation, or a non-zero counter, shows activity. For example, a
    // tunnel that has sent but never received reports tx_idle_ms only.
    if (tm.last_packet_received > tm.created || tc.rx_packets != 0) p.rx_idle_ms = idle_ms(tm.last_packet_received);
    if (tm.last_packet_sent > tm.created || tc.tx_packets != 0) p.tx_idle_ms = idle_ms(tm.last_packet_sent);
  }
  return p;
}

}  // namespace

// The caller must hold the device. The key pair appears only when the session private key is set;
// ports and fwmark appear only when non-zero; rotation_ladder is written only when it is off.
EngineStatus read_status(const Device& d) {
  EngineStatus st;
  const auto& session = d.identity(PeerIdentity::Session);
  const auto& mesh = d.identity(PeerIdentity::Mesh);
  if (session.private_key) {
    st.private_key.emplace(std::span<const std::uint8_t, 32>(*session.private_key));
    st.own_public_key = session.public_key;
  }
  if (d.listeners.listen_port != 0) st.listen_port = d.listeners.listen_port;
  if (mesh.private_key) st.mesh_public_key = mesh.public_key;
  if (d.listeners.mesh_listen_port != 0) st.mesh_listen_port = d.listeners.mesh_listen_port;
  if (d.options.mesh_default_route) st.mesh_default_route = true;
  st.mtu = d.tun ? d.tun->mtu : 0;
  if (d.options.fwmark != 0) st.fwmark = d.options.fwmark;
  st.advertised_ports = d.options.advertised_ports;
  st.ports = d.options.ports;
  st.padding = d.options.padding;
  st.obfuscation = d.options.obfuscation;
  st.rotation_ready = d.options.rotation_ready;
  if (!d.options.rotation_ladder) st.rotation_ladder = false;
  st.path_challenges_answered = d.path_challenges_answered.load(std::memory_order_relaxed);
  std::uint64_t own_mapping_peers = 0;
  for (const auto& [id, peer] : d.peers) {
    std::lock_guard lock(peer->mutex);
    // Each peer's mutex is taken in turn, and the mapping flag is checked at that tunnel's own
    // now.
    if (peer->tunnel && own_mapping_flag(*peer, peer->tunnel->now()) == 1) ++own_mapping_peers;
  }
  st.own_mapping_peers = own_mapping_peers;
  // A fixed value, not read from any option.
  st.own_mapping_keepalive = 25;
  {
    std::lock_guard lock(d.dial.mutex);
    st.dial_memory = d.dial.memory.to_string(unix_day_today());
  }
  const std::uint64_t pq_exchanges = d.pq_shared->exchanges.load(std::memory_order_relaxed);
  const std::uint64_t pq_refused = d.pq_shared->refused.load(std::memory_order_relaxed);
  // The post-quantum block also appears when the mode is Off but exchanges or refusals were
  // counted, so past activity stays visible.
  if (d.options.pq_mode != PqMode::Off || pq_exchanges != 0 || pq_refused != 0) {
    st.pq_psk = d.options.pq_mode;
    st.pq_exchanges = pq_exchanges;
    st.pq_refused = pq_refused;
  }
  st.peers.reserve(d.peers.size());
  // Two passes over the peer map list session peers first, then mesh peers; within each group the
  // map's own order is kept.
  for (auto group : {PeerIdentity::Session, PeerIdentity::Mesh})
    for (const auto& [id, peer] : d.peers)
      if (id.identity == group) st.peers.push_back(read_peer(d, *peer));
  return st;
}

// The read guard lives until read_status returns, so the whole snapshot is read under one lock.
EngineStatus engine_status(DeviceHandle& handle) {
  auto guard = handle.lock()->read();
  return read_status(*guard);
}

SecretText write_status(const Device& d) { return write_status_text(read_status(d)); }

SecretText engine_write_status(DeviceHandle& handle) {
  auto guard = handle.lock()->read();
  return write_status(*guard);
}

}  // namespace qorv::quantum::device
