// A peer tunnel's outgoing data messages: packets and keepalives on the
// current session, and the inner frames (ledgers, probes, post-quantum
// fragments) sealed on a given one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/frames.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {

class PeerTunnel;

class PeerSending {
 public:
  // A data message written but not yet encrypted: complete() encrypts it
  // and applies the header mask, on any thread, before it may leave.
  struct PendingSeal {
    std::shared_ptr<TransportSession> session;
    std::span<std::uint8_t> message;
    std::uint64_t counter = 0;
    std::optional<crypto::Key32> mask;
    bool complete() const;
    // The encryption alone: the mask is then owed, which a batch applies to
    // all its datagrams at once.
    bool seal() const;
  };
  // Encapsulates a payload (empty: a keepalive) on the current session;
  // with `pending`, the encryption is left to it. nullopt when no session
  // can send it (no session, the send bound, or a data payload on a session
  // that may not carry data).
  // A payload already at `payload_offset()` behind the message header in
  // `out` stays where it is. `now`, by this tunnel's clock, spares a
  // reading of it for each of many packets sent at once.
  std::optional<std::span<std::uint8_t>> encapsulate(std::span<const std::uint8_t> payload,
                                                     std::span<std::uint8_t> out, PendingSeal* pending = nullptr,
                                                     std::optional<Instant> now = std::nullopt);
  // Where behind the message header encapsulate puts a data payload on the
  // current session: after the inner frame's header when the session frames
  // payloads, else right behind it.
  std::size_t payload_offset() const;

  // A direct ledger on the current session; nothing unless that session can
  // send and frames. `peer_port`: the UDP port of the peer as seen here.
  std::optional<std::span<std::uint8_t>> write_ledger(std::span<std::uint8_t> out, std::uint16_t peer_port);
  // A probe or probe reply padded to `plaintext_length`; nothing unless the
  // current session can send and frames.
  std::optional<std::span<std::uint8_t>> send_probe(FrameType type, std::uint32_t id, std::uint8_t flag,
                                                    std::size_t plaintext_length, std::span<std::uint8_t> out);

 private:
  // The handshake's keepalive and the post-quantum fragments are frames on
  // a session of their choosing.
  friend class PeerTunnel;
  friend class PeerHandshake;
  friend class PeerPq;

  PeerTunnel& tunnel();
  const PeerTunnel& tunnel() const;
  std::optional<std::span<std::uint8_t>> seal_frame(const std::shared_ptr<TransportSession>& s, FrameType type,
                                                    std::span<const std::uint8_t> value, std::size_t plaintext_length,
                                                    std::span<std::uint8_t> out);
};

}  // namespace qorv::quantum
