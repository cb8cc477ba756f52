// The flow tables of the data path: the source-NAT flows the outbound path
// records for packets it rewrote to the own mesh address, and the flows this
// device opened towards each cross-account mesh peer. Both forget their
// oldest entry once full; each has its own mutex, held for one operation.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quorvane-quantum/device/packet.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

struct NatKey {
  std::uint32_t peer_address = 0;  // host order
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  std::uint8_t protocol = 0;
  bool operator==(const NatKey&) const = default;
};

struct NatKeyHash {
  std::size_t operator()(const NatKey& k) const;
};

class NatFlowTable {
 public:
  static constexpr std::size_t kCapacity = 1024;
  // Records the pre-rewrite source of a flow; an existing key only gets the
  // new address.
  void record(const NatKey& key, std::uint32_t original_source);
  std::optional<std::uint32_t> lookup(const NatKey& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<NatKey, std::uint32_t, NatKeyHash> map_;
  std::deque<NatKey> ring_;
};

class MeshFlowTable {
 public:
  static constexpr std::size_t kPerPeer = 512;
  void note(const Key32& peer, const packet::FlowKey& key);
  bool contains(const Key32& peer, const packet::FlowKey& key) const;
  // Forgets the peer's flows (peer removed, or its scope no longer asks for them).
  void forget(const Key32& peer);
  std::size_t size(const Key32& peer) const;

 private:
  struct PeerFlows {
    std::unordered_set<packet::FlowKey, packet::FlowKeyHash> set;
    std::deque<packet::FlowKey> ring;
  };
  struct KeyHash {
    std::size_t operator()(const Key32& k) const;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key32, PeerFlows, KeyHash> peers_;
};

}  // namespace qorv::quantum::device
