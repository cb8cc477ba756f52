// The engine's status as a record, `EngineStatus` with one `PeerStatus` per
// peer, and the get reply's text form of it: the writer renders a record,
// the parser reads the text back into one. The parser knows every key of
// the reply format, also those this engine does not write yet; such keys
// simply stay absent. A field the engine leaves out of its reply is absent
// from its record too, so the record reads the same either way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv-core/secret_text.hpp"
#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

struct PeerStatus {
  Key32 public_key{};
  bool mesh = false;
  bool exit_serve = false;
  bool mesh_via_relay = false;
  std::optional<std::uint64_t> mesh_last_rx_ms, rx_bytes, tx_bytes, port_rotation_age_ms;
  std::optional<crypto::Secret32> preshared_key;  // wiped with the record
  std::optional<std::string> path_type, path_reason, pq_state, rotation_state, mtu_ladder;
  std::optional<SocketAddress> endpoint, relay_endpoint;
  std::optional<std::uint16_t> active_remote_port, persistent_keepalive_interval;
  std::optional<PortSet> peer_ports;
  std::vector<std::pair<IpAddress, std::uint8_t>> allowed_ips;
  struct Handshake {
    std::uint64_t sec = 0;
    std::uint32_t nsec = 0;
  };
  std::optional<Handshake> last_handshake;
  std::optional<DurationValue> port_rotation_interval;
  std::vector<std::pair<std::string, std::string>> qlink;
  std::optional<std::uint64_t> tx_packets, rx_packets, tx_keepalives, rx_keepalives, rx_data_packets,
      rx_data_wire_bytes, tx_ledgers, rx_ledgers, tx_probes, rx_probes, tx_packets_at_last_ledger,
      peer_packets_sent_to_us, peer_packets_received_from_us, exit_packets_received_from_us, exit_packets_sent_to_us,
      tx_data_packets_at_last_ledger, tx_data_packets_at_exit_ledger, packets_expected, packets_received, rx_idle_ms,
      tx_idle_ms, replay_invalid_counter, replay_duplicate_counter, rotations_ok, rotations_failed,
      rotations_inconclusive, rotation_rescues, pq_resets, rx_data_on_control;
  std::optional<std::uint32_t> handshake_inits_sent, peer_handshake_inits_received, estimated_rtt_ms;
  std::optional<std::uint16_t> peer_source_port_as_seen, live_remote_port;
  std::optional<std::uint8_t> dial_rung;
  std::optional<bool> peer_egress_ok, exit_egress_ok, on_home_port;
};

struct EngineStatus {
  std::optional<crypto::Secret32> private_key;  // wiped with the record
  std::optional<Key32> own_public_key, mesh_public_key;
  std::optional<std::uint16_t> listen_port, mesh_listen_port;
  std::optional<bool> mesh_default_route;
  std::optional<std::uint32_t> fwmark;
  std::optional<PortSet> ports, advertised_ports;
  std::optional<Padding> padding;
  std::optional<ObfuscationMode> obfuscation;
  std::optional<std::uint64_t> mtu;
  std::optional<bool> rotation_ready, rotation_ladder;
  std::optional<std::uint64_t> path_challenges_answered, own_mapping_peers, own_mapping_keepalive, pq_exchanges,
      pq_refused;
  std::optional<std::string> dial_memory;
  std::optional<PqMode> pq_psk;
  std::vector<PeerStatus> peers;
};

// A failed parse: a nonzero errno from the reply, or a message.
struct StatusError {
  std::variant<std::int32_t, std::string> error;
  bool is_errno() const { return std::holds_alternative<std::int32_t>(error); }
};

// The get reply's text of `status` (without an "errno=" line), with the
// keys in the engine's order.
core::SecretText write_status_text(const EngineStatus& status);

// Parses a reply that carries its "errno=" line.
std::expected<EngineStatus, StatusError> engine_parse_status(std::string_view text);
// Parses a get reply as the engine writes it (adds "errno=0" when absent).
std::expected<EngineStatus, StatusError> engine_parse_status_reply(std::string_view text);

}  // namespace qorv::quantum::device
