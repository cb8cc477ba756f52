// Sending single datagrams to a peer: handshakes, replies and everything the
// timers produce. Data messages of the TUN reader leave in batches instead.
#pragma once

#include <cstdint>
#include <span>

#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

class Device;
class Peer;

// The class a datagram is sent with, kept for path selection. No path is
// selected by it yet: send_single sends every kind alike to the peer's send
// target.
enum class SendKind : std::uint8_t { Initiation = 0, Response = 1, CookieReply = 2, Data = 3 };

// The kind for a message type byte: 1, 2 and 3 give their own kind, anything
// else is data.
SendKind send_kind_for(std::uint8_t message_type);

// Sends one datagram to the peer's send target; called with the peer locked.
// Answers 0, or the errno of the failed send (EDESTADDRREQ with the error
// event "No endpoint" when the peer has no target).
int send_single(const Device& device, Peer& peer, std::span<const std::uint8_t> datagram, SendKind kind);
// Sends one datagram of the peer to `target`, whatever its send target is.
int send_single_to(const Device& device, const Peer& peer, const SocketAddress& target,
                   std::span<const std::uint8_t> datagram);

}  // namespace qorv::quantum::device
