// The flows of a session peer: connected UDP sockets, each on its own
// ephemeral local port and connected to one server port, through which port
// rotation and the dial ladder move the peer's traffic between server
// ports. This file opens, retires and drops them and drives the rotation
// state machine (rotation.hpp) on the running device: every function here
// is called with the peer locked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "quorvane-quantum/device/event_poll.hpp"
#include "quorvane-quantum/device/values.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum::device {

class Device;
class Peer;

// One connected socket. Dropping the last reference takes it off the event
// poll and closes it.
struct FlowSocket {
  UniqueFd fd;
  int polled = -1;  // the duplicate the event poll reads (its handler owns it)
  std::weak_ptr<EventPoll> poll;
  SocketAddress remote;
  ~FlowSocket();
};

struct Flow {
  std::shared_ptr<FlowSocket> socket;
  std::optional<Instant> answered_at;
  Instant opened_at{};
  std::uint32_t number = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
};

struct PortHistoryEntry {
  enum class State : std::uint8_t { Empty, Active, Closed } state = State::Empty;
  Instant closed_at{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};

struct FlowSet {
  std::optional<Flow> current;
  std::optional<Flow> candidate;  // a new port under validation, or a home dial
  std::array<std::optional<std::pair<Flow, Instant>>, 2> retiring;  // flow, retire deadline
  std::array<PortHistoryEntry, 64> history{};
  std::uint32_t counter = 0;
  bool home_dial = false;
};

enum class FlowError : std::uint8_t { PeerNotFound, NoFreeFlow, Socket };

struct FlowOpenError {
  FlowError kind = FlowError::Socket;
  std::optional<DeviceError> device;  // Socket: the failing step
};

// Opens a flow of the peer to `server`, registered with the device's event
// poll (its datagrams go through the listener path, marked as this flow's).
std::expected<Flow, FlowOpenError> open_flow(const Device& device, Peer& peer, const SocketAddress& server);
FlowSet& flow_set_of(Peer& peer);
void retire_flow(FlowSet& flows, Flow flow, Instant deadline, Instant now);
// Drops every flow of the peer (back to the listener socket); a rotation
// record then dials again at the next initiation.
void drop_all_flows(Peer& peer);
// Back to the home port: every flow dropped, the MTU ladder reset and the
// endpoint on the port the rotation record started from. Nothing without a
// rotation record.
void rotation_back_home(Peer& peer);
// The host moved to another network: a peer with a dial memory of its own
// forgets its good and avoided ports, today's failures, its hold and its
// failed-port list (the device's shared memory is the session's to keep).
void forget_own_dial_memory(Peer& peer);

// The socket a datagram to `target` leaves through: the peer's current flow
// when it is connected to `target`, else none (the listener).
std::shared_ptr<FlowSocket> peer_send_flow(const Peer& peer, const SocketAddress& target);

// Whether the device keeps rotation records for its session peers at all:
// only with a rotation interval, or obfuscation that is required.
bool rotation_runs(const Device& device);
// A session peer that had no endpoint was just given one: makes its rotation
// record (home = the endpoint's port, the first initiation dials), takes in
// the settled state a replaced peer of the same key left behind, and
// refreshes the capability bits its handshakes carry.
void rotation_endpoint_gained(const Device& device, Peer& peer);
// The rotation part of the timer pass, before the MTU ladder.
void rotation_tick(const Device& device, Peer& peer);
// A handshake initiation is about to leave: counts a pending home dial's
// attempt and starts a dial when one is due. Answers the socket the
// initiation goes through (none: the usual one).
std::shared_ptr<FlowSocket> rotation_before_initiation(const Device& device, Peer& peer);
// The peer answered on flow `number` (the flow whose socket the event poll
// reads as `fd`): anything it sent there that authenticated, except its own
// handshake initiations and path challenges. Those are the peer's requests,
// not answers: a server whose own port is blocked keeps sending them out
// through it, and counted, they would hide the very stall a rescue is for.
void rotation_flow_answered(Peer& peer, std::uint32_t number, int fd);
// A probe answer on flow `number`; true when rotation took it.
bool rotation_probe_answer(const Device& device, Peer& peer, std::uint32_t number, std::uint32_t id);
// A handshake completed with a response that came in on flow `number`.
void rotation_handshake_answered(const Device& device, Peer& peer, std::uint32_t number);
// Whether the MTU ladder has to wait for the rotation.
bool rotation_busy(const Peer& peer);

}  // namespace qorv::quantum::device
