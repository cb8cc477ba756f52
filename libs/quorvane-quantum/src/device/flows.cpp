/*
 * Two bounded, mutex-guarded flow tables hashed with keyed_hash. NatFlowTable maps a NAT key to
 * the original source and evicts the earliest inserted key beyond kCapacity. MeshFlowTable keeps a
 * set of flow keys per peer, with a FIFO ring capped at kPerPeer.
 */
#include "quorvane-quantum/device/flows.hpp"

#include "keyed_hash.hpp"

#include <array>
#include <cstring>

namespace qorv::quantum::device {

std::size_t NatKeyHash::operator()(const NatKey& k) const {
  // Fields are packed into 9 bytes so that struct padding never enters the hash.
  unsigned char in[9];
  std::memcpy(in, &k.peer_address, 4);
  std::memcpy(in + 4, &k.peer_port, 2);
  std::memcpy(in + 6, &k.local_port, 2);
  in[8] = k.protocol;
  return keyed_hash(in, sizeof in);
}

void NatFlowTable::record(const NatKey& key, std::uint32_t original_source) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = map_.insert_or_assign(key, original_source);
  // Updating an existing key keeps its ring position, so eviction follows first insertion: with
  // capacity N, the (N+1)th distinct key evicts the first.
  if (!inserted) return;
  ring_.push_back(key);
  if (ring_.size() > kCapacity) {
    map_.erase(ring_.front());
    ring_.pop_front();
  }
}

std::optional<std::uint32_t> NatFlowTable::lookup(const NatKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t NatFlowTable::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

std::size_t MeshFlowTable::KeyHash::operator()(const Key32& k) const { return keyed_hash(k.data(), k.size()); }

void MeshFlowTable::note(const Key32& peer, const packet::FlowKey& key) {
  std::lock_guard lock(mutex_);
  PeerFlows& flows = peers_[peer];
  // A key already present is left alone and does not move in the ring.
  if (!flows.set.insert(key).second) return;
  flows.ring.push_back(key);
  if (flows.ring.size() > kPerPeer) {
    flows.set.erase(flows.ring.front());
    flows.ring.pop_front();
  }
}

bool MeshFlowTable::contains(const Key32& peer, const packet::FlowKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.set.contains(key);
}

void MeshFlowTable::forget(const Key32& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

std::size_t MeshFlowTable::size(const Key32& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.set.size();
}

}  // namespace qorv::quantum::device
