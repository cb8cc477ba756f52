// The meet bridges: for each peer reached over a meet, a loopback socket
// that the engine sends the peer's packets to (its relay endpoint), read by
// a task on the I/O thread, and through which relayed packets reach the
// engine. By mesh key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qorv-core/fd.hpp"
#include "qorv-core/secret.hpp"
#include "qorv-core/wake.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/runtime/bridge.hpp"
#include "qorv-mesh-runtime/runtime/io_thread.hpp"

namespace qorv::mesh {

class MeetBridges {
 public:
  std::optional<std::uint16_t> port(const Key& mesh_pk) const;
  // The bridge of a peer, opened when there is none: its task reads what
  // the engine sends to the peer's relay endpoint.
  std::optional<std::uint16_t> open(const Key& mesh_pk, MeshIoThread& io, std::uint16_t mesh_listen_port,
                                    const std::shared_ptr<core::WakeSignal>& wake);
  // Closes the bridges of peers `keep` refuses; their keys.
  std::vector<Key> close(const std::function<bool(const Key&)>& keep, MeshIoThread* io);
  // What the engine sent to the bridged peers, by mesh key.
  std::vector<std::pair<Key, Bytes>> take();
  // A relayed packet towards the engine, through the peer's bridge.
  void deliver(const Key& mesh_pk, std::span<const std::uint8_t> packet);
  // Relayed packets that did not reach the engine.
  std::uint64_t undelivered() const { return undelivered_; }
  void clear() { bridges_.clear(); }

 private:
  struct Bridge {
    core::UniqueFd fd;
    std::uint16_t port = 0;
    std::shared_ptr<BridgeControl> control;
  };
  std::map<Key, Bridge> bridges_;
  std::shared_ptr<BridgeInbox> inbox_ = std::make_shared<BridgeInbox>();
  std::uint64_t undelivered_ = 0;
};

// The meet key pair of the server day, which hello and meet tickets
// announce; the ticket of the day before no longer opens meets.
class MeetDayKey {
 public:
  // Draws the pair of `day` unless it is the current one; false when it was.
  bool roll(std::uint32_t day);
  const std::optional<std::uint32_t>& day() const { return day_; }
  const Key& public_key() const { return public_; }

 private:
  std::optional<std::uint32_t> day_;
  core::Secret32 secret_;
  Key public_;
};

}  // namespace qorv::mesh
