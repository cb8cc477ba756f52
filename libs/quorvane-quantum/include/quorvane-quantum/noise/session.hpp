// A transport session: the keys, indexes and counters one completed
// handshake yields, with the 8192-message replay window.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {

// Which pre-shared key a handshake used.
enum class PskTag : std::uint8_t { Static = 0, Control = 1, PostQuantum = 2, Empty = 0xFF };

// Replay guard over the last 8192 counters. The check before decryption
// takes no lock: it reads the window while another thread may record into
// it, and may let a message through that the recording then refuses, but
// never refuses one the recording would take. Recordings of one session
// are serialised by the window's own lock, which in the engine is never
// waited for (they happen under the peer's lock).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWindow = 8192;
  static constexpr std::size_t kWords = kWindow / 64;

  // Before decryption: InvalidCounter when too old, DuplicateCounter when
  // seen; nothing is recorded.
  std::optional<TunnelError> precheck(std::uint64_t counter) const;
  // After a successful decryption: re-checks and records the counter.
  std::optional<TunnelError> mark(std::uint64_t counter);
  std::uint64_t next() const { return next_.load(std::memory_order_acquire); }

 private:
  bool seen(std::uint64_t counter) const {
    const std::uint64_t bit = counter % kWindow;
    return bits_[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64));
  }

  std::mutex mark_mu_;
  // One past the highest counter recorded; published after the bits it
  // covers, so a reader that sees it sees them.
  std::atomic<std::uint64_t> next_{0};
  std::array<std::atomic<std::uint64_t>, kWords> bits_{};
};

class TransportSession {
 public:
  // Sending stops when the counter reaches this bound.
  static constexpr std::uint64_t kSendLimit = ~std::uint64_t{0} - 8193;  // 2^64 - 8194
  static constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;

  TransportSession(std::uint32_t local_index, std::uint32_t peer_index, const crypto::Secret32& receiving_key,
                   const crypto::Secret32& sending_key, PskTag tag, Instant established, std::uint64_t serial);

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t peer_index() const { return peer_index_; }
  PskTag tag() const { return tag_; }
  Instant established() const { return established_; }
  std::uint64_t serial() const { return serial_; }

  // True while the sending counter is below the send bound.
  bool can_send() const { return sending_counter_.load(std::memory_order_relaxed) < kSendLimit; }
  std::uint64_t sending_counter() const { return sending_counter_.load(std::memory_order_relaxed); }

  // Builds a data message in `out` from `payload` (which may already lie at
  // out[16..]): header, next counter, ciphertext and tag. Safe to call from
  // several threads at once. nullopt when `out` is shorter than
  // payload + 32 bytes or the counter reached the send bound.
  std::optional<std::span<std::uint8_t>> seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

  // Checks the window, decrypts the message's payload in place and records
  // the counter. Returns the plaintext (a slice of the message). Safe to
  // call from several threads at once.
  std::expected<std::span<std::uint8_t>, TunnelError> open(const DataView& msg);

  // seal in two halves, for encryption done apart (on another thread):
  // begin_seal writes the header and payload under the next counter and
  // answers that counter; finish_seal encrypts the message in place.
  std::optional<std::uint64_t> begin_seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  bool finish_seal(std::uint64_t counter, std::span<std::uint8_t> message) const;
  // open in two halves: open_payload checks the window and decrypts in
  // place without recording the counter (safe on any thread);
  // commit_open records it — refusing a duplicate decrypted meanwhile — and
  // answers the plaintext.
  std::expected<void, TunnelError> open_payload(const DataView& msg) const;
  // open_payload without the window check, for a caller that made it.
  std::expected<void, TunnelError> decrypt_payload(const DataView& msg) const;
  std::expected<std::span<std::uint8_t>, TunnelError> commit_open(const DataView& msg);

  const ReplayWindow& replay_window() const { return window_; }

  bool inner_frames = false;  // both sides frame payloads (set by the handshake extensions)
  // Written for every message received: each kind of field written on one
  // side is kept off the cache lines the other side uses for every
  // message, or every receive would take the sender's lines from it.
  alignas(64) std::atomic<std::uint64_t> received_messages{0};
  std::atomic<bool> data_received{false};

 private:
  alignas(64) std::uint32_t local_index_;
  std::uint32_t peer_index_;
  crypto::ChaChaPoly receiving_;
  crypto::ChaChaPoly sending_;
  PskTag tag_;
  Instant established_;
  std::uint64_t serial_;
  alignas(64) std::atomic<std::uint64_t> sending_counter_{0};
  alignas(64) ReplayWindow window_;
};

}  // namespace qorv::quantum
