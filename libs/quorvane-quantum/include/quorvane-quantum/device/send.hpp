// Sending single datagrams to a peer: handshakes, replies and everything the
// timers produce. Data messages of the TUN reader leave in batches instead.
#pragma once

#include <cstdint>
#include <span>

namespace qorv::quantum::device {

class Device;
class Peer;

// Picks the path for the send: one kind per message type, data last.
enum class SendKind : std::uint8_t { Initiation = 0, Response = 1, CookieReply = 2, Data = 3 };

// The kind for a message type byte (1, 2, 3; anything else is data).
SendKind send_kind_for(std::uint8_t message_type);

// Sends one datagram to the peer's send target; called with the peer locked.
// Answers 0, or the errno of the failed send (EDESTADDRREQ with the error
// event "No endpoint" when the peer has no target).
int send_single(const Device& device, Peer& peer, std::span<const std::uint8_t> datagram, SendKind kind);

}  // namespace qorv::quantum::device
