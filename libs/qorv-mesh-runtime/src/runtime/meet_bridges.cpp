/*
 * Keeps at most one local bridge socket per peer mesh key and moves datagrams between those
 * sockets and the engine. open creates the socket and spawns a task on the I/O thread that fills
 * the shared inbox. take drains that inbox and maps each datagram's local port back to its peer,
 * and deliver sends a packet to the engine through the bridge's descriptor. close removes bridges
 * and has their tasks closed on the I/O thread. MeetDayKey holds a Curve25519 key pair that is
 * replaced when the day number changes.
 */
#include "qorv-mesh-runtime/runtime/meet_bridges.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge_task.hpp"
#include "qorv-core/random.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kMeetBridgesTarget = "qorv::net::link";

}  // namespace

std::optional<std::uint16_t> MeetBridges::port(const Key& mesh_pk) const {
  auto it = bridges_.find(mesh_pk);
  if (it == bridges_.end()) return std::nullopt;
  return it->second.port;
}

std::optional<std::uint16_t> MeetBridges::open(const Key& mesh_pk, MeshIoThread& io, std::uint16_t mesh_listen_port,
                                               const std::shared_ptr<core::WakeSignal>& wake) {
  // A repeated open returns the existing port and opens no second socket.
  if (auto it = bridges_.find(mesh_pk); it != bridges_.end()) return it->second.port;
  auto socket = open_bridge_socket(mesh_listen_port);
  if (!socket) {
    QORV_WARN(kMeetBridgesTarget, "mesh: meet bridge socket not opened; the peer stays unreachable over meets",
              {"errno", static_cast<std::int64_t>(errno)});
    return std::nullopt;
  }
  auto control = std::make_shared<BridgeControl>();
  // The task gets its own descriptor, while the map keeps the other one for deliver; the shared
  // control lets close stop the task.
  boost::asio::co_spawn(io.context(), meet_bridge_task(std::move(socket->task_fd), socket->local_port, inbox_, wake, control),
                        boost::asio::detached);
  const std::uint16_t port = socket->local_port;
  bridges_.emplace(mesh_pk, Bridge{std::move(socket->fd), port, std::move(control)});
  return port;
}

std::vector<Key> MeetBridges::close(const std::function<bool(const Key&)>& keep, MeshIoThread* io) {
  std::vector<Key> closed;
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (keep(it->first)) {
      ++it;
      continue;
    }
    // The close runs on the I/O thread, and the lambda's copy keeps control alive until then; with
    // io null the bridge only leaves the map.
    if (io) io->post([control = it->second.control] { control->close(); });
    closed.push_back(it->first);
    it = bridges_.erase(it);
  }
  return closed;
}

std::vector<std::pair<Key, Bytes>> MeetBridges::take() {
  std::vector<std::pair<Key, Bytes>> out;
  for (auto& [port, datagram] : inbox_->take_all()) {
    // Oversized datagrams and datagrams from ports whose bridge is already closed are dropped.
    if (datagram.size() > kBridgeDatagramMax) continue;
    auto bridge = std::find_if(bridges_.begin(), bridges_.end(), [&](const auto& b) { return b.second.port == port; });
    if (bridge == bridges_.end()) continue;
    out.emplace_back(bridge->first, std::move(datagram));
  }
  return out;
}

void MeetBridges::deliver(const Key& mesh_pk, std::span<const std::uint8_t> packet) {
  auto bridge = bridges_.find(mesh_pk);
  // A missing bridge or a failed send is only counted in undelivered_.
  if (bridge == bridges_.end() || !bridge_send_to_engine(bridge->second.fd.get(), packet)) ++undelivered_;
}

bool MeetDayKey::roll(std::uint32_t day) {
  // The same day keeps the key; a new day draws a fresh random secret and derives its public key
  // by base-point multiplication.
  if (day_ && *day_ == day) return false;
  core::Random::system().fill(secret_.bytes());
  crypto_scalarmult_curve25519_base(public_.bytes.data(), secret_.data());
  day_ = day;
  return true;
}

}  // namespace qorv::mesh
