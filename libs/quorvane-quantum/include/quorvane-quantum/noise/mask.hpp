// The header mask: the first 16 bytes of a message XORed with the first row
// of HChaCha20 keyed by a per-identity key over the following 16 bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum {

// HASH("qorv header mask v1" || static public key).
crypto::Key32 mask_key(std::span<const std::uint8_t, 32> static_public);

// bytes 0..16 ^= first 16 bytes of HChaCha20(key, bytes 16..32); messages
// shorter than 32 bytes are left alone. Its own inverse.
void apply_mask(std::span<std::uint8_t> message, const crypto::Key32& key);
// apply_mask on the first 32 bytes of many messages at once, at a fraction
// of the cost of one call each.
void apply_masks(std::span<std::array<std::uint8_t, 32>> heads, const crypto::Key32& key);

// The initiations an identity sent masked, shared by its peers: a cookie
// reply is masked with the key such an initiation used, which only the
// initiator can tell from the table.
class MaskedInitiations {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::chrono::seconds kLife{5};
  void remember(const crypto::Key32& send_key, std::uint32_t sender_index, Instant now);
  // A datagram of 64 to 320 bytes that one of the entries younger than 5 s
  // unmasks into a cookie reply to that entry's initiation: the mask is
  // removed in place and the answer is true.
  bool unmask_cookie_reply(std::span<std::uint8_t> datagram, Instant now) const;

 private:
  struct Entry {
    bool used = false;
    crypto::Key32 key{};
    Instant sent{};
    std::uint32_t index = 0;
  };
  mutable std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
};

}  // namespace qorv::quantum
