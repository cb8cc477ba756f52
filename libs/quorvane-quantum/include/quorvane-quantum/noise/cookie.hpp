// Handshake rate limiting and cookies: every received initiation and
// response has its mac1 checked; beyond the per-second limit a valid mac2
// (a MAC under a cookie bound to the source IP address) is required, and a
// cookie reply is written when it is missing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/messages.hpp"
#include "quorvane-quantum/noise/result.hpp"

namespace qorv::quantum {

// The 16-byte address a cookie binds: an IPv4 address in the first 4 bytes
// followed by zeros, or an IPv6 address.
using CookieAddress = std::array<std::uint8_t, 16>;
CookieAddress cookie_address_v4(std::span<const std::uint8_t, 4> addr);
CookieAddress cookie_address_v6(std::span<const std::uint8_t, 16> addr);

class RateLimiter {
 public:
  static constexpr std::uint32_t kPeerLimit = 10;       // a peer's own limiter
  static constexpr std::uint32_t kIdentityLimit = 100;  // an identity's shared limiter

  // own_public: the static public key of the identity that receives.
  // receive_mask_key: the identity's header-mask key, used to mask a cookie
  // reply to a masked message.
  RateLimiter(const crypto::Key32& own_public, std::uint32_t limit, std::shared_ptr<const Clock> clock,
              std::optional<crypto::Key32> receive_mask_key = std::nullopt);

  // Checks an initiation or response. Result: Done (pass),
  // WriteToNetwork (a 64-byte cookie reply in `out` to send back), or Err
  // (InvalidMac, UnderLoad, DestinationBufferTooSmall). Other message types
  // pass unchecked. Safe to call from several threads at once.
  TunnResult verify_handshake(const ParsedMessage& msg, const std::optional<CookieAddress>& source,
                              std::span<std::uint8_t> out, bool masked);

  // Once a second: when a second has passed since the last reset, the count
  // starts again.
  void reset();

  // The cookie this limiter currently hands to `source`.
  std::array<std::uint8_t, 16> cookie_for(const CookieAddress& source) const;

  std::uint32_t limit() const { return limit_; }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  crypto::Secret32 nonce_key_;
  crypto::Secret<16> cookie_secret_;
  crypto::Key32 mac1_key_;
  crypto::Key32 cookie_key_;
  std::optional<crypto::Key32> receive_mask_key_;
  std::shared_ptr<const Clock> clock_;
  Instant start_;
  std::uint32_t limit_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> nonce_counter_{0};
  std::mutex reset_mu_;
  Instant last_reset_;
};

}  // namespace qorv::quantum
