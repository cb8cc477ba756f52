// A peer tunnel's incoming messages: the dispatch of a parsed message, the
// decryption of data messages and the delivery of what they carry (IP
// packets, chain frames, keepalives, ledgers, probes, post-quantum
// fragments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/messages.hpp"
#include "quorvane-quantum/noise/result.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {

class PeerTunnel;

class PeerReceiving {
 public:
  // A data message decrypted ahead of its turn (possibly on another thread)
  // by `session->decrypt_payload`, its window checked before.
  struct PreOpened {
    std::shared_ptr<TransportSession> session;
    std::expected<void, TunnelError> result;
    // When the message was read, by this tunnel's clock: one reading for a
    // whole receive instead of one per message. None: read at delivery.
    std::optional<Instant> received_at;
  };
  // Dispatches a parsed message (mac checks and the rate limiter already
  // ran for types 1 and 2). `out` must hold the message length. With `pre`,
  // a data message was opened ahead: its counter is recorded now and it
  // goes on as any data message.
  TunnResult receive_message(const ParsedMessage& msg, bool masked, std::span<std::uint8_t> out,
                             const PreOpened* pre = nullptr);

 private:
  PeerTunnel& tunnel();

  TunnResult decrypt_data(const DataView& msg, std::span<std::uint8_t> out, const PreOpened* pre);
  TunnResult deliver_plaintext(std::span<std::uint8_t> plaintext, std::size_t wire_length,
                               const TransportSession& session, std::span<std::uint8_t> out, Instant now);
  TunnResult deliver_frame(std::span<std::uint8_t> plain, std::size_t wire_length, const TransportSession& session,
                           std::span<std::uint8_t> out, Instant now);
  TunnResult deliver_ip(std::span<std::uint8_t> plain, std::size_t wire_length, Instant now);
  TunnResult after_keepalive(const TransportSession& session, std::span<std::uint8_t> out);
  void on_ledger(std::span<const std::uint8_t> value, const TransportSession& session);
  bool probe_token(Instant now);
  void count_error(TunnelError e);
};

}  // namespace qorv::quantum
