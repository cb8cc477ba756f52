// Peer records, the peer map and the index table keyed by the 24-bit
// local-index prefix that incoming messages carry.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvane-quantum/device/port_flows.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"
#include "quorvane-quantum/device/rotation.hpp"
#include "quorvane-quantum/device/route_table.hpp"
#include "quorvane-quantum/device/values.hpp"
#include "quorvane-quantum/noise/cookie.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum::device {

enum class PeerIdentity : std::uint8_t { Session = 0, Mesh = 1 };

// What a mesh peer may reach. The mesh runtime hands these values in as one
// byte per peer; a peer without an entry counts as Member.
enum class MeshScope : std::uint8_t {
  Member = 0,        // no restriction
  Device = 1,        // only this host
  CrossAccount = 2,  // only answers to flows this device opened, unless it is served as an exit
};

struct PeerId {
  PeerIdentity identity = PeerIdentity::Session;
  Key32 key{};
  bool operator==(const PeerId&) const = default;
};

// Keyed hash over the 33 bytes (identity byte first); the key is drawn once
// per process.
struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const;
};

// A device identity (session or mesh): its static key pair, and the rate
// limiter (with its cookie secret) that every peer of the identity shares.
// Both are replaced when the identity's key changes.
struct IdentityState {
  std::optional<Key32> private_key;
  Key32 public_key{};
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<MaskedInitiations> masked_initiations = std::make_shared<MaskedInitiations>();
  ~IdentityState();
};

// What a peer's tunnel is built from besides the identity and the peer's key.
struct PeerTunnelParams {
  std::optional<Key32> preshared;
  std::uint32_t local_index = 0;
  PqMode pq_mode = PqMode::Off;
  std::optional<Padding> padding;
  bool header_mask = false;
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  bool trailer_v2 = false;
  std::optional<PortSet> advertised_ports;
  std::shared_ptr<PqShared> pq_shared;  // the device's
  bool rotation_ready = false;          // probes are echoed
  std::shared_ptr<const Clock> clock;  // the system clock when empty
};

std::unique_ptr<PeerTunnel> make_peer_tunnel(const IdentityState& identity, const Key32& peer_public,
                                             const PeerTunnelParams& params);

// A session peer's port rotation record; its settled state survives a
// replace_peers for a peer that comes back.
struct RotationRecord {
  std::optional<std::array<std::uint8_t, 16>> settled;
  PortSet candidates;
  std::string state_name = "idle";
  std::optional<PortRotation> core;  // present while the peer has an endpoint to rotate from
  // A peer whose server published its port set keeps a dial memory of its
  // own, with the ports that failed other than home.
  std::optional<DialMemory> own_memory;
  std::vector<std::uint16_t> failed_ports;
};

// Why a peer is reached over its relay endpoint.
enum class PathReason : std::uint8_t {
  NoDirectEndpoint = 0,
  HandshakeTimeout = 1,
  FollowsPeer = 2,  // the peer itself moved to the relay
};

// A peer that reaches the device over its relay endpoint.
struct PathState {
  PathReason reason = PathReason::NoDirectEndpoint;
  Instant since{};
  std::optional<Instant> last_direct_probe;  // of a peer moved by a handshake timeout
};

// When the mesh listener last heard from a peer.
struct ReceptionRecord {
  std::optional<Instant> last;  // any datagram
  bool last_from_relay = false;
  std::optional<Instant> last_direct;  // the last one not from the relay endpoint
};

// A source address the peer's handshakes or probes came from, with the
// flag they carried: set when the peer spoke from a port other than its
// home port, so this device sees it through a mapping of the peer's own.
struct ObservedSource {
  std::optional<SocketAddress> address;
  Instant seen{};
  std::uint8_t flag = 0;
};

// The search for the largest inner packet that reaches the peer intact.
struct MtuLadder {
  enum class State : std::uint8_t { NotStarted, Waiting, Running, Unavailable, Inconclusive, NoLimit, Limited };
  struct Slot {
    bool sent = false;
    bool acked = false;
    Instant sent_at{};
    std::uint32_t id = 0;
    std::uint16_t size = 0;
  };
  State state = State::NotStarted;
  std::vector<std::uint16_t> sizes;  // at most 10, largest first
  std::vector<Slot> slots;           // at most 30
  std::optional<Instant> next_probe;
  std::uint16_t settled = 0;  // R, in state Limited
};

class Peer {
 public:
  Peer(PeerIdentity identity, const Key32& public_key, std::uint32_t local_index);

  // Fixed for the peer's life.
  const PeerIdentity identity;
  const Key32 public_key;
  const std::uint32_t local_index;
  const std::string name;  // "peer(" key_for_log ")"
  const std::chrono::system_clock::time_point created_wall;
  const std::chrono::steady_clock::time_point created_mono;

  mutable std::mutex mutex;
  // Everything below is guarded by `mutex`.
  std::optional<Key32> preshared_key;
  std::uint16_t keepalive = 0;  // seconds, 0 = off
  std::optional<SocketAddress> endpoint;
  std::optional<SocketAddress> relay_endpoint;
  std::optional<PathState> path;
  ReceptionRecord reception;
  std::array<ObservedSource, 4> observed_sources;
  MtuLadder ladder;
  AllowedIpSet allowed_ips;
  bool exit_serve = false;
  PqMode pq_mode = PqMode::Off;
  bool header_mask = false;
  bool trailer_v2 = false;
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  std::optional<Padding> padding;
  std::optional<PortSet> advertised_ports;
  bool rotation_ready = false;
  bool rotation_veto = false;  // the peer's own rotation interval is "off"
  std::optional<PortSet> candidate_ports;
  std::optional<RotationRecord> rotation;
  bool on_home_port = true;
  std::uint8_t dial_rung = 0;
  // The destination port of a liveness probe whose answer is awaited.
  std::optional<std::uint16_t> liveness_port;
  std::shared_ptr<RateLimiter> rate_limiter;  // the identity's
  std::unique_ptr<PeerTunnel> tunnel;
  std::unique_ptr<FlowSet> flows;  // created on first use
  std::unique_ptr<PeerLink> link;  // the multipath link, when the road layer attached one
  // The current flow's socket, for senders that do not hold the peer.
  std::atomic<std::shared_ptr<FlowSocket>> send_flow;

  PeerId id() const { return {identity, public_key}; }
  // What the exit egress hook is told about a mesh peer's packet: the
  // peer's 24-bit local index, unique among the device's peers.
  std::uint32_t mesh_tag() const { return local_index >> 8; }
};

// The 24-bit local-index generator: a Galois LFSR with taps 0xD80000 (full
// period over the non-zero 24-bit states), its output XORed with a mask.
class IndexGenerator {
 public:
  IndexGenerator() = default;
  IndexGenerator(std::uint32_t start, std::uint32_t mask) : start_(start), state_(start), mask_(mask) {}
  // The next candidate (24 bits), or none once the cycle is used up.
  std::optional<std::uint32_t> next();

 private:
  std::uint32_t start_ = 1, state_ = 1, mask_ = 0;
  bool exhausted_ = false;
};

// Direct-mapped slots keyed by the 24-bit index: a slot is chosen by
// index AND (capacity - 1); a candidate whose slot is taken is skipped.
class IndexTable {
 public:
  IndexTable() : slots_(16) {}
  // Doubles the capacity when needed for one more entry.
  void reserve_one();
  bool slot_taken(std::uint32_t index24) const;
  void insert(std::uint32_t index24, std::shared_ptr<Peer> peer);
  // Empties the slot when it holds this index.
  void erase(std::uint32_t index24);
  void clear();
  // Lookup by a 32-bit receiver index (the low 8 bits number sessions).
  std::shared_ptr<Peer> find(std::uint32_t receiver_index) const;
  std::size_t size() const { return occupied_; }
  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint32_t index = 0;
    std::shared_ptr<Peer> peer;
  };
  std::vector<Slot> slots_;
  std::size_t occupied_ = 0;
};

using PeerMap = std::unordered_map<PeerId, std::shared_ptr<Peer>, PeerIdHash>;

struct SavedRotation {
  Key32 key{};
  std::array<std::uint8_t, 16> state{};
};

}  // namespace qorv::quantum::device
