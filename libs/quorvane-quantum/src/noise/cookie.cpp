/*
 * Implements the responder's load check on handshake messages and builds cookie replies. Every
 * initiation or response must carry a valid mac1; once more than limit_ such messages arrive
 * between counter resets, the sender must also carry a valid mac2 keyed by a cookie for its
 * address. Otherwise a cookie reply is written into the caller's buffer. A cookie is a MAC of the
 * source address and a 128-second time bucket under a per-instance random secret, so it changes
 * from one bucket to the next. The owner must call reset() periodically, since nothing else clears
 * the counter.
 */
#include "quorvane-quantum/noise/cookie.hpp"

#include <cstring>

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/handshake.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum {

// Copies the four address bytes into a zeroed CookieAddress, so any further bytes stay zero.
CookieAddress cookie_address_v4(std::span<const std::uint8_t, 4> addr) {
  CookieAddress a{};
  std::memcpy(a.data(), addr.data(), 4);
  return a;
}

CookieAddress cookie_address_v6(std::span<const std::uint8_t, 16> addr) {
  CookieAddress a{};
  std::memcpy(a.data(), addr.data(), 16);
  return a;
}

// Derives the mac1 and cookie keys from fixed labels and this side's public key; a null clock
// falls back to the system clock. start_ is read from clock_, so it relies on clock_ being
// initialized first.
RateLimiter::RateLimiter(const crypto::Key32& own_public, std::uint32_t limit, std::shared_ptr<const Clock> clock,
                         std::optional<crypto::Key32> receive_mask_key)
    : mac1_key_(crypto::blake2s({crypto::as_span(kLabelMac1), own_public})),
      cookie_key_(crypto::blake2s({crypto::as_span(kLabelCookie), own_public})),
      receive_mask_key_(receive_mask_key),
      clock_(clock ? std::move(clock) : system_clock()),
      start_(boot_now(*clock_)),
      limit_(limit),
      last_reset_(start_) {
  // A fresh nonce key and cookie secret per limiter mean cookies issued by another instance do not
  // verify here.
  crypto::fill_random(nonce_key_.span());
  crypto::fill_random(cookie_secret_.span());
}

std::array<std::uint8_t, 16> RateLimiter::cookie_for(const CookieAddress& source) const {
  auto elapsed = boot_now(*clock_) - start_;
  // Elapsed whole seconds divided by 128. At 300 s elapsed the bucket is 2, so the same cookie is
  // produced for every request from that address until 384 s.
  std::uint64_t bucket = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) / 128;
  std::uint8_t t[8];
  store_le64(t, bucket);
  return crypto::mac(cookie_secret_.span(), {t, source});
}

void RateLimiter::reset() {
  std::lock_guard lock(reset_mu_);
  Instant now = boot_now(*clock_);
  // The counter is cleared at most once per second, however often reset() is called.
  if (now - last_reset_ >= std::chrono::seconds(1)) {
    count_.store(0, std::memory_order_relaxed);
    last_reset_ = now;
  }
}

TunnResult RateLimiter::verify_handshake(const ParsedMessage& msg, const std::optional<CookieAddress>& source,
                                         std::span<std::uint8_t> out, bool masked) {
  std::span<const std::uint8_t> up_to_mac1, up_to_mac2, mac1, mac2;
  std::uint32_t sender_index = 0;
  if (const auto* init = std::get_if<InitiationView>(&msg.msg)) {
    up_to_mac1 = init->up_to_mac1();
    up_to_mac2 = init->up_to_mac2();
    mac1 = init->mac1();
    mac2 = init->mac2();
    sender_index = init->sender_index;
  } else if (const auto* resp = std::get_if<ResponseView>(&msg.msg)) {
    up_to_mac1 = resp->up_to_mac1();
    up_to_mac2 = resp->up_to_mac2();
    mac1 = resp->mac1();
    mac2 = resp->mac2();
    sender_index = resp->sender_index;
  } else {
    return TunnResult::done();
  }

  // mac1 is checked before counting, so messages with a bad mac1 do not use up the limit.
  auto expected_mac1 = crypto::mac(mac1_key_, {up_to_mac1});
  if (!crypto::equal_ct(expected_mac1, mac1)) return TunnResult::err(TunnelError::InvalidMac);

  // The first limit_ valid messages since the last reset pass without mac2. With limit_ 10, the
  // eleventh call sees 10 and falls through to the cookie check.
  if (count_.fetch_add(1, std::memory_order_relaxed) < limit_) return TunnResult::done();

  // Without a source address no cookie can be derived, so an over-limit message is simply refused.
  if (!source) return TunnResult::err(TunnelError::UnderLoad);
  auto cookie = cookie_for(*source);
  auto expected_mac2 = crypto::mac(cookie, {up_to_mac2});
  if (crypto::equal_ct(expected_mac2, mac2)) return TunnResult::done();

  // Reply layout: type 3 at offset 0, the sender's index at 4, a 24-byte nonce at 8, and the
  // sealed 16-byte cookie plus its 16-byte tag at 32.
  if (out.size() < kCookieReplySize) return TunnResult::err(TunnelError::DestinationBufferTooSmall);
  std::uint8_t counter[8];
  // Each reply takes a new counter value, and the keyed hash turns it into an unpredictable
  // 24-byte nonce.
  store_le64(counter, nonce_counter_.fetch_add(1, std::memory_order_relaxed));
  store_le32(out.data(), 3);
  store_le32(out.data() + 4, sender_index);
  std::span<std::uint8_t, 24> nonce(out.data() + 8, 24);
  crypto::keyed_blake2s(nonce_key_.span(), {counter}, nonce);
  // The request's mac1 is the associated data, so only the sender that remembered that mac1 can
  // open the reply.
  if (!crypto::xchacha_seal(cookie_key_, nonce, cookie, mac1, out.subspan(32, 32)))
    return TunnResult::err(TunnelError::InvalidPacket);
  auto reply = out.first(kCookieReplySize);
  // Masking applies only when the request arrived masked and a receive mask key was configured.
  if (masked && receive_mask_key_) apply_mask(reply, *receive_mask_key_);
  // A cookie reply proves nothing about its receiver: not authenticated.
  return TunnResult::write(reply, false);
}

}  // namespace qorv::quantum
