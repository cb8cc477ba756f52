// A peer's multipath link on the running device, and the road interface:
// the one API between the engine and the road layer that keeps stream
// roads (tcp, cdn, meet) for it.
//
// The road layer hands the engine a list of roads at attach, with a sink
// for RoadRequest values (open and close a stream road, and what the link
// learnt); it answers an open with a RoadReport carrying the loopback
// address where it takes that road's datagrams, reports a road that failed
// or came back with qlink_road_event, and calls qlink_timer_tick when the
// returned deadline comes (the 250 ms timer pass calls it too).
//
// Every operation takes the device's read lock, finds the peer by its
// PeerId and holds the peer's lock while it touches the link. The sink is
// called with both held: it must only queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvane-quantum/device/qlink.hpp"
#include "quorvane-quantum/device/values.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum::device {

class Device;
class DeviceHandle;
class Peer;
struct PeerId;

// What the link asks of the road layer. Open and close come only for
// stream roads; road_id is the road's position in the attach list.
struct RoadRequest {
  enum class Kind : std::uint8_t { Open = 0, Close = 1, Current = 2, Exhausted = 3, UdpPoliced = 4, UdpFamily = 5 };
  Kind kind = Kind::Open;
  std::uint64_t road_id = 0;
  RoadKind road = RoadKind::None;  // Current: the road kind
  std::uint64_t seconds = 0;       // UdpPoliced: the hold
  bool ipv6 = false;               // UdpFamily
  bool carried = false;            // UdpFamily
};
using RoadRequestSink = std::function<void(const RoadRequest&)>;

// The road layer's answer to an open: where it takes the road's datagrams
// (a loopback address), or none when the road did not open.
struct RoadReport {
  std::uint64_t road_id = 0;
  std::optional<SocketAddress> address;
};

// A road as the engine needs it; the road layer builds these from its own
// road records.
struct QlinkRoad {
  RoadKind kind = RoadKind::Udp;
  std::optional<SocketAddress> address;  // udp, tcp and transit: the server's
  bool attach = true;   // a udp road the road layer marked not to attach
  bool usable = true;   // tcp: pin and ticket present; cdn: a URL; meet: a meeting address
};

enum class QlinkAttachResult : std::uint8_t { NoPeer = 0, NoRoad = 1, Attached = 2 };

struct QlinkAttachCounts {
  std::uint32_t attached = 0, unknown = 0, over_cap = 0, skipped = 0, unusable = 0;
};

// The link of one peer with what the device keeps beside it.
struct PeerLink {
  PeerLink(const std::vector<QlinkRoadSpec>& roads, const QlinkOptions& options) : link(roads, options) {}
  Qlink link;
  Instant epoch{};  // monotonic nanoseconds at attach
  std::vector<std::optional<SocketAddress>> endpoints;  // per path: server or reported loopback address
  RoadRequestSink sink;
  std::optional<SocketAddress> duplicate;  // where data also goes, while a switch validates a candidate
  std::optional<Instant> ledger_at;        // arrival of the last ledger the link was given
};

std::pair<QlinkAttachResult, QlinkAttachCounts> qlink_attach(DeviceHandle& handle, const PeerId& peer,
                                                             const std::vector<QlinkRoad>& roads,
                                                             const QlinkOptions& options, RoadRequestSink sink);
void qlink_report_roads(DeviceHandle& handle, const PeerId& peer, const std::vector<RoadReport>& reports);
void qlink_road_event(DeviceHandle& handle, const PeerId& peer, std::uint64_t road_id, bool failed);
// Runs the tick and the actions; the delay until the tick has work again.
std::optional<std::chrono::nanoseconds> qlink_timer_tick(DeviceHandle& handle, const PeerId& peer);
std::optional<QlinkSnapshot> qlink_snapshot(DeviceHandle& handle, const PeerId& peer);
void qlink_rebind(DeviceHandle& handle, const PeerId& peer, const QlinkRestart& options);
// The host's network went down (`down`) or came back: the link holds still
// meanwhile and starts over when it is back (Qlink::link_down, link_up).
void qlink_set_network_down(DeviceHandle& handle, const PeerId& peer, bool down);
void qlink_detach(DeviceHandle& handle, const PeerId& peer);

// The padded plaintext length of a challenge probe: `base` (4 bytes, plus a
// padding draw), and for a data challenge at least the 90th percentile of
// the sizes of the packets last sent to the peer; never above `max`.
std::size_t qlink_probe_size(bool data, std::span<const std::uint16_t> sent, std::size_t base, std::size_t max);

// Peer locked: the same, for callers inside the engine.
std::optional<std::chrono::nanoseconds> qlink_tick_peer(const Device& device, Peer& peer);
void qlink_drive_paths(const Device& device, Peer& peer);
// Restarts the link's paths, after the device's sockets were rebound.
void qlink_rebind_peer(const Device& device, Peer& peer, const QlinkRestart& options);
// Where the peer's datagrams go while it has a link: the chosen path's
// address; none without a link or path.
std::optional<SocketAddress> qlink_send_target(const Peer& peer);
// Where a copy of the peer's data goes meanwhile, if anywhere.
std::optional<SocketAddress> qlink_duplicate_target(const Peer& peer);
// A message from `source` was taken by the peer's tunnel; `kind` as the
// link counts it. A ledger the tunnel took with it goes to the link too,
// whether or not the source matches a path.
void qlink_on_inbound(const Device& device, Peer& peer, const SocketAddress& source, QlinkReceive kind);
// A probe answer; true when it answered one of the link's challenges.
bool qlink_probe_answer(const Device& device, Peer& peer, const SocketAddress& source, std::uint32_t id);

}  // namespace qorv::quantum::device
