// The road driver: the thread ("qorv-qlink") that opens the stream roads of
// one attached hop for the tunnel engine's multipath link. The link asks
// for roads through its request sink; the driver starts a carrier shim per
// tcp or cdn road, tells the link the shim's loopback address once the shim
// is up (or that the road did not open), reports a hooked shim's failure or
// renewal as a road event, and runs the link's timers meanwhile.
//
// The request names are the engine's (qlink_device.hpp): Open and Close are
// acted on, UdpPoliced goes to the mark callback and Current to the current
// callback; the others are the engine's own business.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-qlink/carrier.hpp"
#include "qorv-qlink/road.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

namespace qorv::quantum::device {
class DeviceHandle;
}

namespace qorv::qlink {

using HostResolver = std::function<std::expected<std::vector<core::SocketAddress>, transport::TransportError>(
    const std::string& host, std::uint16_t port)>;

// What the session hands every road's shim; shared and read-only.
struct RoadDialSetup {
  std::optional<std::string> ticket;                                // tcp roads: the connect answer's access ticket
  std::optional<std::pair<std::string, std::string>> extra_header;  // cdn roads: one more upgrade header
  std::shared_ptr<const transport::TlsContext> url_tls;             // cdn roads
  StreamDialer stream_dialer;
  HostResolver host_resolver;
};

// The last good answer per (host, port), kept for when resolving fails.
class ResolveMemory {
 public:
  std::optional<std::vector<core::SocketAddress>> get(const std::string& host, std::uint16_t port) const;
  void put(const std::string& host, std::uint16_t port, std::vector<core::SocketAddress> addresses);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<core::SocketAddress>> map_;
};

std::expected<std::vector<core::SocketAddress>, transport::TransportError> resolve_with_memory(
    ResolveMemory& memory, const HostResolver& resolver, const std::string& host, std::uint16_t port);

// The driver's view of the engine. The engine link of a real device works
// on the session peer's multipath link; tests give their own.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual void report_roads(const std::vector<quantum::device::RoadReport>& reports) = 0;
  virtual void road_event(std::uint64_t road_id, bool failed) = 0;
  virtual std::optional<std::chrono::nanoseconds> tick() = 0;
  virtual void detach() = 0;
  // Where the engine takes datagrams: 127.0.0.1 with its UDP port.
  virtual core::SocketAddress engine_address() = 0;
  // The link's status; none once the link is gone.
  virtual std::optional<quantum::device::QlinkSnapshot> snapshot() { return std::nullopt; }
};

std::unique_ptr<EngineLink> device_engine_link(std::shared_ptr<quantum::device::DeviceHandle> handle,
                                               const quantum::device::PeerId& peer);

struct RoadDriverOptions {
  std::vector<Road> roads;  // as attached: a road id is a position here
  std::shared_ptr<const RoadDialSetup> setup;
  std::function<void(std::uint64_t seconds)> mark;  // the link found UDP policed for this long
  std::function<void(quantum::device::RoadKind)> current;  // the kind of road the link now sends on
};

// What the session reads of its carrier roads, as the link last showed it
// to the driver: no road carries the session now, or one does; paused while
// the link is idle (with nothing to carry, carrying nothing says nothing).
struct RoadDriverStatus {
  bool no_road = false;
  bool paused = false;
  bool carrying = false;
  bool operator==(const RoadDriverStatus&) const = default;
};

// A road driver. Its channel exists from make(), so the link can be
// attached with sink() before run() starts the thread; requests wait in the
// channel meanwhile. shutdown() (also run by the destructor) stops the
// thread, which detaches the link, waits for the cdn roads' openers (a
// resolve in progress ends on the resolver's own limit) and closes every
// shim; no thread of the driver outlives it.
class RoadDriver {
 public:
  struct Command;
  struct StatusCell;

  static std::unique_ptr<RoadDriver> make();
  ~RoadDriver();
  RoadDriver(const RoadDriver&) = delete;
  RoadDriver& operator=(const RoadDriver&) = delete;

  // What the link's attach takes: it only queues.
  quantum::device::RoadRequestSink sink();
  std::expected<void, ShimError> run(std::unique_ptr<EngineLink> link, RoadDriverOptions options);
  void shutdown();
  // None before the driver first read its link, and once it stopped.
  std::optional<RoadDriverStatus> status() const;

 private:
  RoadDriver();
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<std::mutex> sender_mu_;
  std::shared_ptr<core::Sender<Command>> sender_;
  std::unique_ptr<core::Receiver<Command>> receiver_;
  core::Thread thread_;
};

}  // namespace qorv::qlink
