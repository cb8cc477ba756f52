// A peer tunnel's post-quantum exchange (pq.cpp): both roles, run over
// inner frames on the tunnel's sessions, and the key it agrees on handed to
// the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/pq.hpp"
#include "quorvane-quantum/noise/result.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {

class PeerTunnel;

class PeerPq {
 public:
  // Called by every timer pass and before queued packets are released: a
  // fragment or an initiation to send, or nothing.
  std::optional<std::span<std::uint8_t>> pq_step(std::span<std::uint8_t> out);
  // The fragment budget from the TUN MTU (kept while the MTU is below 1280).
  void set_fragment_budget(std::size_t tun_mtu);
  // "off", "pending", "on", "unsupported" or "failed".
  std::string_view pq_state_name() const;
  const PqExchange& pq() const { return pq_; }
  const std::shared_ptr<PqShared>& pq_shared() const { return pq_shared_; }

 protected:
  // The device's shared state; a private one when empty.
  explicit PeerPq(std::shared_ptr<PqShared> shared);

 private:
  // The handshake and the receiving side report what the exchange hangs on:
  // which key answered, sessions installed, fragments and data received.
  friend class PeerTunnel;
  friend class PeerHandshake;
  friend class PeerReceiving;

  PeerTunnel& tunnel();
  const PeerTunnel& tunnel() const;
  TunnResult pq_on_fragment(const TransportSession& session, std::span<const std::uint8_t> value,
                            std::span<std::uint8_t> out);
  TunnResult pq_on_answer(const TransportSession& session, const PqFragmentHeader& h,
                          std::span<const std::uint8_t> data, std::span<std::uint8_t> out, Instant now);
  TunnResult pq_on_offer(const TransportSession& session, const PqFragmentHeader& h, std::span<const std::uint8_t> data,
                         std::span<std::uint8_t> out, Instant now);
  std::optional<std::span<std::uint8_t>> pq_send(std::uint32_t session_index, PqKind kind,
                                                  std::span<const std::uint8_t> blob, std::uint32_t id,
                                                  std::uint8_t& pending, std::size_t budget, std::span<std::uint8_t> out);
  std::optional<std::span<std::uint8_t>> pq_refuse(std::uint32_t session_index, std::uint32_t id, PqRefusal reason,
                                                   std::size_t size, std::span<std::uint8_t> out);
  void pq_fail(const char* reason);
  void pq_end(const char* reason);
  void pq_start_offer(const TransportSession& control, Instant now);
  bool pq_schedule_due(Instant now);
  // Bookkeeping of the exchange when a session is installed.
  void pq_session_installed(const TransportSession& s);

  PqExchange pq_;
  std::shared_ptr<PqShared> pq_shared_;
};

}  // namespace qorv::quantum
