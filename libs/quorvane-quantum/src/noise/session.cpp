/*
 * Implements the data path of an established tunnel session: a sliding replay window over receive
 * counters, and sealing and opening of transport messages with separate sending and receiving
 * keys. Sealing is split into begin_seal, which claims a counter and writes the header, and
 * finish_seal, which encrypts the body in place; seal runs both in order. Opening is split the
 * same way: open_payload checks the window without changing it and authenticates, then commit_open
 * records the counter. Because of that order, a message whose tag fails never moves the window.
 * The window's position is shared between the lock-free precheck and the locked mark.
 */
#include "quorvane-quantum/noise/session.hpp"

#include <cstring>

namespace qorv::quantum {

// Lock-free early rejection on the receive path, so it may see a window that mark is changing;
// mark repeats both checks under its lock. Counters at or past `next` always pass, since they
// would only move the window forward.
std::optional<TunnelError> ReplayWindow::precheck(std::uint64_t counter) const {
  const std::uint64_t next = next_.load(std::memory_order_acquire);
  if (counter < next) {
    if (counter + kWindow < next) return TunnelError::InvalidCounter;
    // A bit set since `next` was read belongs to this counter or to one a
    // whole window later, which makes this one too old: refusing is right
    // either way.
    if (seen(counter)) return TunnelError::DuplicateCounter;
  }
  return std::nullopt;
}

// Serialized by mark_mu_, so only one caller moves the window at a time; precheck readers see the
// new `next` only after the bits are updated, through the release store at the end. A counter
// equal to `next` skips both branches and is simply set and advanced past.
std::optional<TunnelError> ReplayWindow::mark(std::uint64_t counter) {
  std::lock_guard lock(mark_mu_);
  const std::uint64_t next = next_.load(std::memory_order_relaxed);
  auto word = [&](std::uint64_t c) -> std::atomic<std::uint64_t>& { return bits_[(c % kWindow) / 64]; };
  auto mask = [](std::uint64_t c) { return std::uint64_t{1} << (c % kWindow % 64); };
  if (counter < next) {
    if (counter + kWindow < next) return TunnelError::InvalidCounter;
    if (seen(counter)) return TunnelError::DuplicateCounter;
    word(counter).fetch_or(mask(counter), std::memory_order_relaxed);
    return std::nullopt;
  }
  // A jump forward leaves the skipped counters unseen, and their bit positions may still hold
  // marks from a full window earlier, so they are cleared first.
  if (counter > next) {
    std::uint64_t gap = counter - next;
    if (gap >= kWindow) {
      for (auto& w : bits_) w.store(0, std::memory_order_relaxed);
    } else {
      // Clear counters next..counter-1: whole words where possible.
      std::uint64_t c = next;
      // Example, for a gap below kWindow: next 60 and counter 200 clear 60..63 one bit at a time,
      // then 64..127 and 128..191 as whole words, then 192..199 bit by bit.
      while (c < counter) {
        if (c % 64 == 0 && counter - c >= 64) {
          word(c).store(0, std::memory_order_relaxed);
          c += 64;
        } else {
          word(c).fetch_and(~mask(c), std::memory_order_relaxed);
          ++c;
        }
      }
    }
  }
  word(counter).fetch_or(mask(counter), std::memory_order_relaxed);
  next_.store(counter + 1, std::memory_order_release);
  return std::nullopt;
}

TransportSession::TransportSession(std::uint32_t local_index, std::uint32_t peer_index,
                                   const crypto::Secret32& receiving_key, const crypto::Secret32& sending_key,
                                   PskTag tag, Instant established, std::uint64_t serial)
    : local_index_(local_index),
      peer_index_(peer_index),
      receiving_(receiving_key),
      sending_(sending_key),
      tag_(tag),
      established_(established),
      serial_(serial) {}

// Returns the claimed counter, or nullopt when `out` cannot hold the payload plus overhead or the
// send limit is reached. A counter taken here is used up even if finish_seal later fails.
std::optional<std::uint64_t> TransportSession::begin_seal(std::span<const std::uint8_t> payload,
                                                         std::span<std::uint8_t> out) {
  if (out.size() < payload.size() + kDataOverhead) return std::nullopt;
  std::uint64_t counter = sending_counter_.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kSendLimit) {
    // Keep the counter pinned at the bound so it never wraps.
    sending_counter_.store(kSendLimit, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::uint8_t* body = out.data() + kDataHeaderSize;
  // The payload may already sit at the body position for in-place sealing; then the copy is
  // skipped. memmove handles other overlaps.
  if (!payload.empty() && payload.data() != body) std::memmove(body, payload.data(), payload.size());
  // Header: message type 4, the peer's index, then the counter, all little-endian.
  store_le32(out.data(), 4);
  store_le32(out.data() + 4, peer_index_);
  store_le64(out.data() + 8, counter);
  return counter;
}

// Takes the whole message from begin_seal; the body length is recovered as size minus overhead,
// and the tag is written straight after the body.
bool TransportSession::finish_seal(std::uint64_t counter, std::span<std::uint8_t> message) const {
  if (message.size() < kDataOverhead) return false;
  std::size_t n = message.size() - kDataOverhead;
  std::uint8_t* body = message.data() + kDataHeaderSize;
  return sending_.seal(counter, {}, std::span<std::uint8_t>(body, n),
                       std::span<std::uint8_t, crypto::kAeadTagSize>(body + n, crypto::kAeadTagSize));
}

std::optional<std::span<std::uint8_t>> TransportSession::seal(std::span<const std::uint8_t> payload,
                                                              std::span<std::uint8_t> out) {
  auto counter = begin_seal(payload, out);
  if (!counter) return std::nullopt;
  auto message = out.first(payload.size() + kDataOverhead);
  if (!finish_seal(*counter, message)) return std::nullopt;
  return message;
}

std::expected<void, TunnelError> TransportSession::open_payload(const DataView& msg) const {
  if (auto e = window_.precheck(msg.counter)) return std::unexpected(*e);
  return decrypt_payload(msg);
}

// Decrypts the ciphertext in place, with the counter as nonce and empty associated data; it does
// not touch the replay window.
std::expected<void, TunnelError> TransportSession::decrypt_payload(const DataView& msg) const {
  auto enc = msg.encrypted();
  std::size_t n = enc.size() - crypto::kAeadTagSize;
  if (!receiving_.open(msg.counter, {}, enc.first(n),
                       std::span<const std::uint8_t, crypto::kAeadTagSize>(enc.data() + n, crypto::kAeadTagSize)))
    return std::unexpected(TunnelError::InvalidAeadTag);
  return {};
}

// Runs only after authentication has succeeded. mark repeats the window checks under its lock, so
// if two copies of one message both pass precheck, only one is accepted. The result points at the
// decrypted bytes inside the message buffer.
std::expected<std::span<std::uint8_t>, TunnelError> TransportSession::commit_open(const DataView& msg) {
  if (auto e = window_.mark(msg.counter)) return std::unexpected(*e);
  received_messages.fetch_add(1, std::memory_order_relaxed);
  auto enc = msg.encrypted();
  return enc.first(enc.size() - crypto::kAeadTagSize);
}

std::expected<std::span<std::uint8_t>, TunnelError> TransportSession::open(const DataView& msg) {
  if (auto r = open_payload(msg); !r) return std::unexpected(r.error());
  return commit_open(msg);
}

}  // namespace qorv::quantum
