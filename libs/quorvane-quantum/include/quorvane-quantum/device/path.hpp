// A peer's direct endpoint and its relay path: which of the two its
// datagrams go to, and the rules that move it between them. Every function
// here is called with the peer locked.
#pragma once

#include "quorvane-quantum/device/peer.hpp"

namespace qorv::quantum::device {

// The peer tunnel's clock (zero for a peer without a tunnel).
Instant peer_now(const Peer& peer);

// Re-derives the path after the endpoint or the relay endpoint changed: a
// peer with only a relay goes over it; a peer moved to its relay for a
// reason of its own stays there while the relay is set.
void path_refresh(Peer& peer);
// A handshake that got no answer moves a peer with both endpoints to its
// relay; true when it did. Not a peer with a multipath link, nor one whose
// rotation is still on its first dial attempt.
bool path_on_handshake_timeout(Peer& peer, Instant now);
// An authenticated packet from `source`, not the relay, brings the peer
// back to its direct path (a peer with a multipath link is left alone).
void path_on_direct_packet(Peer& peer, const SocketAddress& source);
// A configured or learned endpoint. A new address drops the peer's flows:
// they are connected to the old one.
void set_endpoint(Peer& peer, const SocketAddress& address);
// The peer's sockets to its endpoint are closed (the peer leaves the table,
// or the listeners are rebound): every flow dropped and, with a rotation
// record, back on the home port with the MTU ladder reset.
void disconnect_endpoint(Peer& peer);
// After an authenticated message from `source`: packets through the relay
// never become the direct endpoint.
void learn_endpoint(Peer& peer, const SocketAddress& source);
// The mesh listener's rule: a peer heard directly that now talks through
// the relay, a whole second after its last direct datagram, is followed
// there. Records the reception afterwards.
void relay_follow(Peer& peer, const SocketAddress& source, Instant now);
// Whether a relayed peer is due a probe of its direct path (it went to the
// relay on a handshake timeout); sets the probe time when it is.
bool direct_probe_due(Peer& peer, Instant now);

// Remembers a source of an authenticated handshake or probe in one of four
// slots: its own, an empty one, one unseen for 360 s, else the oldest.
void record_source(Peer& peer, const SocketAddress& source, std::uint8_t flag, Instant now);
// The flag of the observed source that is the peer's endpoint, when it was
// seen within 360 s.
std::optional<std::uint8_t> own_mapping_flag(const Peer& peer, Instant now);

}  // namespace qorv::quantum::device
